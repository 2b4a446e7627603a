// Stand-in page for builds without the front end: proves that the window serves
// our own files and that the bridge answers. Events, channel messages and pasted
// images are kept in window.__KOVI_BRIDGE__.received for inspection.
const post = (cmd, args = {}) => window.webkit.messageHandlers.kovi.postMessage({ cmd, args });

const received = [];
const channels = new Map();
window.__KOVI_BRIDGE__ = {
  received,
  emit(name, payload) { received.push({ kind: 'event', name, payload }); },
  channel(id, message) {
    received.push({ kind: 'channel', id, message });
    const handler = channels.get(id);
    if (handler) handler(message);
  },
  pasteImage(dataUrl) { received.push({ kind: 'paste', dataUrl }); },
};

const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'Kovi Desktop';
const line = document.createElement('p');
line.textContent = 'The front end is not part of this build. 界面未包含在此版本中。';
const version = document.createElement('p');
root.append(title, line, version);

post('plugin:app|version').then(
  (v) => { version.innerHTML = `Version <code>${v}</code>`; },
  (e) => { version.textContent = `Bridge error: ${e && e.message ? e.message : e}`; },
);
