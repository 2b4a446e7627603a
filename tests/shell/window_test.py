"""The real window under an X server: the page, the bridge, dialogs, paste, relaunch.

Run by CTest as shell.window.* under xvfb-run (see CMakeLists.txt).
"""
import base64
import json
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from window_harness import DEADLINE, Window, WindowError, find_window, pasted_png, selection, until, xdotool

PAGE = 'kovi://localhost/'
TITLE = 'QV - Quorvane OCR'

# Events the page receives are recorded next to the page's own handling.
RECORD = """
const b = window.__KOVI_BRIDGE__;
if (!window.__seen) {
  window.__seen = [];
  for (const name of ['emit', 'channel', 'pasteImage']) {
    const original = b[name];
    b[name] = function (...args) {
      window.__seen.push({kind: name, args});
      return original.apply(this, args);
    };
  }
}
return true;
"""


def png(width, height, rgb=(255, 0, 128)):
    """A small solid PNG."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    rows = b''.join(b'\0' + bytes(rgb) * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def png_size(data):
    assert data[:8] == b'\x89PNG\r\n\x1a\n', data[:8]
    return struct.unpack('>II', data[16:24])


class BridgeTest(unittest.TestCase):
    """One session: what the page is served, the commands, events, and where it may go."""

    @classmethod
    def setUpClass(cls):
        cls.w = Window()
        cls.w.start()

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def test_window_and_page(self):
        window = find_window(TITLE)
        geometry = xdotool('getwindowgeometry', window)
        self.assertIn('1100x800', geometry)
        self.assertTrue(self.w.url().startswith(PAGE))
        page = self.w.execute_async("""
            const done = arguments[0];
            Promise.all([fetch('/index.html'), fetch('/no/such/file.js')]).then(async ([index, missing]) =>
              done({secure: window.isSecureContext, protocol: location.protocol,
                    type: index.headers.get('content-type'), csp: index.headers.get('content-security-policy'),
                    body: (await index.text()).slice(0, 15), missing: missing.status}),
              (e) => done({error: String(e)}));
        """)
        self.assertEqual(page['protocol'], 'kovi:')
        self.assertTrue(page['secure'])
        self.assertEqual(page['type'], 'text/html; charset=utf-8')
        self.assertIn("script-src 'self' kovi: 'sha256-", page['csp'])
        self.assertEqual(page['body'].lower(), '<!doctype html>')
        self.assertEqual(page['missing'], 404)
        self.w.screenshot('window')

    def test_app_and_plugin_commands(self):
        self.assertEqual(self.w.call('get_settings'),
                         {'ok': True, 'value': {'auto_load_model': False, 'last_loaded_model': None}})
        self.assertEqual(self.w.call('plugin:app|version'), {'ok': True, 'value': '0.1.0'})
        # The check is granted and reaches the updater (which finds no network here).
        check = self.w.call('plugin:updater|check')
        self.assertTrue(check['ok'] or 'update manifest' in check['error'], check)
        refused = self.w.call('plugin:process|exit')
        self.assertFalse(refused['ok'])
        self.assertIn('plugin:process|exit not allowed', refused['error'])
        self.assertEqual(self.w.call('no_such_command'),
                         {'ok': False, 'error': 'command no_such_command not found'})
        self.assertEqual(self.w.call('plugin:fs|meta'),
                         {'ok': False, 'error': 'command plugin:fs|meta not found'})
        missing_key = self.w.call('get_history_detail', {})
        self.assertFalse(missing_key['ok'])
        self.assertIn('id', missing_key['error'])

    def test_events_from_a_worker_thread_arrive_intact(self):
        self.w.execute(RECORD)
        self.assertTrue(self.w.call('plugin:event|listen', {'event': 'hostile'})['ok'])
        texts = ['quote " \' back\\slash \\" \\u0041', '</script><script>window.__ran=1</script>',
                 'line\u2028sep\u2029para', '`${window.__ran=2}`', '中文 🙂 \n\t']
        for text in texts:
            payload = {'stage': text, 'progress': 7, 'nested': [text, {'k': text}]}
            self.assertTrue(self.w.call('kovi_test_emit', {'event': 'hostile', 'payload': payload})['ok'])
        # Bytes that are not UTF-8 arrive as U+FFFD.
        self.w.call('kovi_test_emit', {'event': 'hostile', 'raw': '{"stage":"bad <FF><FE> end"}'})
        seen = self.w.wait_until("""
            const got = window.__seen.filter((e) => e.kind === 'emit' && e.args[0] === 'hostile');
            return got.length >= arguments[0] ? got.map((e) => e.args[1]) : null;""", len(texts) + 1)
        for text, payload in zip(texts, seen):
            self.assertEqual(payload, {'stage': text, 'progress': 7, 'nested': [text, {'k': text}]})
        self.assertEqual(seen[len(texts)], {'stage': 'bad \ufffd\ufffd end'})
        self.assertIsNone(self.w.execute('return window.__ran === undefined ? null : window.__ran'))
        # Events nobody listens to stay in the shell. Events arrive in the order they are sent, so
        # once one sent after it has arrived, the unheard one would have arrived before.
        self.w.call('kovi_test_emit', {'event': 'unheard', 'payload': 1})
        self.w.call('kovi_test_emit', {'event': 'hostile', 'payload': 'after unheard'})
        self.w.wait_until("return window.__seen.some((e) => e.args[0] === 'hostile' && e.args[1] === 'after unheard');")
        self.assertEqual(self.w.execute(
            "return window.__seen.filter((e) => e.args[0] === 'unheard').length"), 0)

    def test_navigation_away_and_remote_frames_are_refused(self):
        self.w.execute("location.href = 'http://example.invalid/'")
        self.w.wait_for_log('refused http://example.invalid/')
        self.assertTrue(self.w.url().startswith(PAGE))
        self.w.execute("""
            window.__frame = {violation: null};
            document.addEventListener('securitypolicyviolation', (e) => { window.__frame.violation = e.blockedURI; });
            const f = document.createElement('iframe');
            f.id = 'remote-frame';
            f.src = 'https://blocked.invalid/';
            document.body.appendChild(f);""")
        # The frame is stopped by the page's policy (an event in the page) or by the shell (a line
        # in its log); what the frame shows is read once either has happened.
        refused = lambda: any(line.startswith('refused https://blocked.invalid') for line in self.w.log())
        until(lambda: self.w.execute('return window.__frame.violation') or refused(), 'the remote frame to be stopped')
        frame = self.w.execute("""
            const f = document.getElementById('remote-frame');
            const result = {violation: window.__frame.violation};
            try { result.frame = f.contentWindow.location.href; } catch (e) { result.frame = 'cross-origin'; }
            result.bridge = !!(f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers);
            f.remove();
            return result;""")
        self.assertTrue(frame['violation'] or refused(), frame)
        self.assertNotEqual(frame['frame'], 'https://blocked.invalid/')
        # A link that asks for a new window opens in the browser, and only for web addresses.
        self.w.execute("""
            for (const [id, href] of [['web', 'https://example.invalid/guide'], ['file', 'file:///etc/passwd']]) {
              const a = document.createElement('a');
              a.id = 'link-' + id; a.href = href; a.target = '_blank'; a.textContent = href;
              a.style = 'position:fixed;left:10px;top:' + (id === 'web' ? 10 : 40) + 'px;z-index:99999';
              document.body.appendChild(a);
            }""")
        # The page asks for the links in the order they are clicked: once the second is opened, the
        # first has been decided.
        self.w.click('#link-file')
        self.w.click('#link-web')
        self.w.wait_for_log('opened https://example.invalid/guide')
        self.w.execute("document.getElementById('link-web').remove(); document.getElementById('link-file').remove()")
        self.assertFalse(any('file:///etc/passwd' in line and line.startswith('opened') for line in self.w.log()))
        self.assertTrue(self.w.url().startswith(PAGE))


class DialogsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = Window()
        cls.w.start()
        cls.dir = tempfile.mkdtemp(prefix='kovi-dialog-')

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def test_open_grants_reading_and_save_grants_one_export(self):
        picked = os.path.join(self.dir, 'picked.txt')
        other = os.path.join(self.dir, 'other.txt')
        for path in (picked, other):
            with open(path, 'w') as f:
                f.write('text of ' + os.path.basename(path))
        self.w.queue_dialog('open', [picked])
        answer = self.w.call('plugin:dialog|open', {'multiple': False, 'directory': False,
                                                     'filters': [{'name': 'Text', 'extensions': ['txt']}]})
        self.assertEqual(answer, {'ok': True, 'value': picked})
        self.assertEqual(self.w.call('plugin:fs|read_text_file', {'path': picked}),
                         {'ok': True, 'value': 'text of picked.txt'})
        self.assertFalse(self.w.call('plugin:fs|read_text_file', {'path': other})['ok'])

        target = os.path.join(self.dir, 'result.md')
        export = {'text': 'hello', 'format': 'markdown', 'filePath': target}
        refused = self.w.call('export_result', export)
        self.assertFalse(refused['ok'])
        self.assertIn('was not chosen in the save dialog', refused['error'])
        self.w.queue_dialog('save', target)
        self.assertEqual(self.w.call('plugin:dialog|save', {'defaultPath': 'result.md'}),
                         {'ok': True, 'value': target})
        self.assertEqual(self.w.call('export_result', export), {'ok': True, 'value': None})
        with open(target) as f:
            self.assertEqual(f.read(), '# OCR Result\n\n```\nhello\n```\n')
        self.assertFalse(self.w.call('export_result', export)['ok'])

        self.w.queue_dialog('message', True)
        self.assertEqual(self.w.call('plugin:dialog|confirm', {'message': 'Clear all?', 'kind': 'warning'}),
                         {'ok': True, 'value': True})
        self.w.queue_dialog('open', None)
        self.assertEqual(self.w.call('plugin:dialog|open', {'multiple': True}), {'ok': True, 'value': None})

    def test_real_file_chooser(self):
        # A modal dialog stalls WebDriver's scripts, so this run goes without it: the page
        # script opens the chooser and reports the answer through the log.
        path = os.path.join(self.dir, 'chosen.png')
        with open(path, 'wb') as f:
            f.write(png(4, 4))
        script = """
            const post = (cmd, args) => window.webkit.messageHandlers.kovi.postMessage({cmd, args});
            post('plugin:dialog|open', {multiple: false, filters: [{name: 'Images', extensions: ['png']}]})
              .then((v) => post('kovi_test_mark', {name: 'chosen ' + JSON.stringify(v)}),
                    (e) => post('kovi_test_mark', {name: 'failed ' + String(e)}));"""
        with Window(webdriver=False, page_script=script) as w:
            dialog = find_window('Open File')
            # Keys go through XTEST to the focused chooser, which drops them while it is still
            # settling (seen with every core taken by other work). So the path is typed until the
            # chooser shows it: select-all makes the text of its location field the X primary
            # selection. A path starting with "/" opens that field from anywhere in the chooser,
            # and the select-all before it makes each try replace what an earlier one left there,
            # so a try that was only slow does no harm.
            deadline = time.monotonic() + DEADLINE
            while True:
                xdotool('windowfocus', '--sync', dialog, check=False)
                xdotool('key', 'ctrl+a')
                xdotool('type', '--delay', '10', path)
                xdotool('key', 'ctrl+a')
                try:
                    until(lambda: selection('primary') == path, 'the chooser to show the typed path', timeout=10)
                    break
                except WindowError:
                    if time.monotonic() > deadline:
                        raise
            # Keys are taken in order: the Return comes after the whole path.
            xdotool('key', 'Return')
            answer = w.wait_for_log('mark ')[0]
            self.assertEqual(answer, 'mark chosen ' + json.dumps(path))


class PasteTest(unittest.TestCase):
    def test_clipboard_image_reaches_the_page(self):
        with Window() as w:
            w.execute(RECORD)
            image = png(7, 5)
            with pasted_png(image, TITLE):
                url = w.wait_until("""
                    const p = window.__seen.find((e) => e.kind === 'pasteImage');
                    return p ? p.args[0] : null;""")
            prefix = 'data:image/png;base64,'
            self.assertTrue(url.startswith(prefix), url[:40])
            self.assertEqual(png_size(base64.b64decode(url[len(prefix):])), (7, 5))


# The first run asks for a restart; the next, finding the mark it left, says so in the log.
RELAUNCH_SCRIPT = """
const post = (cmd, args) => window.webkit.messageHandlers.kovi.postMessage({cmd, args});
if (!localStorage.getItem('relaunched')) {
  localStorage.setItem('relaunched', '1');
  post('plugin:process|restart', {});
} else {
  post('kovi_test_mark', {name: 'run again'});
}
"""


# A download that never ends, then the restart. The settings file, written by the
# program itself, marks the start after the relaunch.
RELAUNCH_DURING_DOWNLOAD_SCRIPT = """
const post = (cmd, args) => window.webkit.messageHandlers.kovi.postMessage({cmd, args: args || {}});
post('get_settings').then((settings) => {
  if (settings.auto_load_model) return post('kovi_test_mark', {name: 'run again'});
  return post('save_settings', {settings: {auto_load_model: true, last_loaded_model: null}}).then(() => {
    post('download_model', {variant: 'q8_0'});
    post('plugin:process|restart');
  });
});
"""


class StalledHub:
    """A model hub that takes each request and never answers it."""

    def __init__(self):
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.url = 'http://127.0.0.1:%d' % self.listener.getsockname()[1]
        self.requested = threading.Event()
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            if connection.recv(4096):
                self.requested.set()

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


class RelaunchTest(unittest.TestCase):
    def test_restart_runs_the_program_again(self):
        with Window(webdriver=False, page_script=RELAUNCH_SCRIPT) as w:
            w.wait_for_log('restart')
            # The first run may restart before its own load has finished: the second run is the
            # one whose page found the mark, and whose load comes after the restart.
            w.wait_for_log('mark run again')
            until(lambda: any(l.startswith('loaded kovi://localhost/') for l in w.log()[w.log().index('restart'):]),
                  'the page to load after the restart')
            self.assertEqual(len([l for l in w.log() if l == 'restart']), 1)
            self.assertIsNone(w.process.poll())
            self.assertEqual(w.stop(), 0)

    def test_restart_while_a_call_runs_still_runs_the_program_again(self):
        hub = StalledHub()
        try:
            with Window(webdriver=False, page_script=RELAUNCH_DURING_DOWNLOAD_SCRIPT,
                        env={'KOVI_MODEL_HUB_URL': hub.url}) as w:
                w.wait_for_log('restart')
                self.assertTrue(hub.requested.wait(DEADLINE), 'the download never reached the hub')
                # The download outlives the shutdown's grace period; the program comes back anyway,
                # and its page finds the settings the first run saved.
                w.wait_for_log('mark run again')
                self.assertEqual(len([l for l in w.log() if l == 'restart']), 1)
                self.assertIsNone(w.process.poll())
                self.assertEqual(w.stop(), 0)
        finally:
            hub.close()


class HeadlessTest(unittest.TestCase):
    def test_without_a_display_the_program_says_so_and_runs(self):
        env = dict(os.environ)
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
        home = tempfile.mkdtemp(prefix='kovi-headless-')
        env.update({'HOME': home, 'XDG_CONFIG_HOME': os.path.join(home, 'config')})
        program = subprocess.Popen([os.environ['KOVI_PROGRAM']], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l.decode()) for l in program.stdout])
        reader.start()
        try:
            line = lines.get(timeout=DEADLINE)
            self.assertIn('no display could be opened', line)
            self.assertIn('running without a window', line)
            # The headless loop says where the agent server is as it starts waiting for a signal
            # (after a line of the agent server's own when another program has its port).
            while '(no window)' not in lines.get(timeout=DEADLINE):
                pass
            self.assertIsNone(program.poll())
        finally:
            program.terminate()
            code = program.wait(timeout=DEADLINE)
            reader.join()
            program.stdout.close()
        self.assertEqual(code, 0)


if __name__ == '__main__':
    unittest.main()
