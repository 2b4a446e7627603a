"""Drives the real window of Kovi Desktop for tests.

The program (the window-test build, build/kovi_window_test) runs with a fresh
temporary home and XDG directories, so it touches no user data. It must run on
an X display: run the test under `xvfb-run -a -s "-screen 0 1280x1024x24"`.

    from window_harness import Window
    with Window() as w:                      # WebDriver session on the window's web view
        assert w.call('plugin:app|version') == {'ok': True, 'value': '0.1.0'}
        w.queue_dialog('open', ['/tmp/a.png'])
        w.screenshot('name')                 # build/artifacts/shell/name.png

    with Window(webdriver=False, page_script='...') as w:   # the program alone
        w.wait_for_log('loaded kovi://localhost/index.html')

Only the standard library: WebDriver is plain HTTP (WebKitWebDriver, from the
webkit2gtk-driver package). Window(...) arguments:
    binary       the program (default: $KOVI_WINDOW_BINARY)
    webdriver    True: start it through WebKitWebDriver and open a session
    page_script  JavaScript run in our page after every load
    env          extra environment variables
"""
import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ARTIFACTS = os.environ.get('KOVI_WINDOW_ARTIFACTS', os.path.join(os.getcwd(), 'artifacts', 'shell'))

# How long a wait for something that takes a moment on an idle machine may last before the test
# fails: long enough for a machine whose every core is taken by other work (a load of 20 on 8
# cores), where starting a window or answering a script takes many times longer. Every wait
# ends as soon as its condition holds; this only bounds a test whose condition never comes.
DEADLINE = 120

# Runs a bridge call in the page and hands back {ok, value} or {ok: false, error}.
_CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.kovi.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  (value) => done({ok: true, value: value === undefined ? null : value}),
  (e) => done({ok: false, error: String(e && e.message !== undefined ? e.message : e)}));
"""


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class WindowError(AssertionError):
    pass


def until(condition, what, timeout=DEADLINE, interval=0.05):
    """Polls `condition` until it returns a truthy value, which is returned; fails after `timeout`
    seconds naming `what`, the thing waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise WindowError(f'timed out waiting for {what}')
        time.sleep(interval)


class Window:
    def __init__(self, binary=None, webdriver=True, page_script=None, env=None, start_timeout=DEADLINE):
        self.binary = os.path.abspath(binary or os.environ['KOVI_WINDOW_BINARY'])
        self.webdriver = webdriver
        self.page_script = page_script
        self.extra_env = env or {}
        self.start_timeout = start_timeout
        self.session = None
        self.process = None
        self.driver = None

    # ---- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        if not os.environ.get('DISPLAY'):
            raise WindowError('no X display: run the test under xvfb-run -a')
        self.home = tempfile.mkdtemp(prefix='kovi-window-')
        self.log_path = os.path.join(self.home, 'actions.log')
        self.answers_path = os.path.join(self.home, 'dialog-answers.jsonl')
        open(self.answers_path, 'w').close()
        runtime = os.path.join(self.home, 'runtime')
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ)
        env.update({
            'HOME': self.home,
            'XDG_CONFIG_HOME': os.path.join(self.home, 'config'),
            'XDG_DATA_HOME': os.path.join(self.home, 'data'),
            'XDG_CACHE_HOME': os.path.join(self.home, 'cache'),
            'XDG_RUNTIME_DIR': runtime,
            'NO_AT_BRIDGE': '1',
            'GSETTINGS_BACKEND': 'memory',
            'GDK_BACKEND': 'x11',
            'KOVI_TEST_LOG': self.log_path,
            'KOVI_TEST_DIALOG_ANSWERS': self.answers_path,
        })
        if self.page_script is not None:
            script_path = os.path.join(self.home, 'page-script.js')
            with open(script_path, 'w') as f:
                f.write(self.page_script)
            env['KOVI_TEST_PAGE_SCRIPT'] = script_path
        env.update(self.extra_env)
        self.env = env
        self.output_path = os.path.join(self.home, 'output.txt')
        self.output = open(self.output_path, 'wb')
        try:
            if self.webdriver:
                self._start_session()
            else:
                self.process = subprocess.Popen([self.binary], env=env, stdout=self.output,
                                                stderr=subprocess.STDOUT, cwd=self.home)
            self.wait_for_log('loaded kovi://localhost/', timeout=self.start_timeout)
        except BaseException:
            # A start that fails is never closed by its test (no tearDown runs after a
            # failed setUp): leave no driver or window running behind it.
            self.close()
            raise

    def _start_session(self):
        self.port = free_port()
        # A process group of its own: the window it starts goes with it at close().
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=self.env,
                                       stdout=self.output, stderr=subprocess.STDOUT, cwd=self.home,
                                       start_new_session=True)
        def listening():
            if self.driver.poll() is not None:
                raise WindowError(f'WebKitWebDriver ended ({self.driver.returncode}):\n' + self.program_output())
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                return True
            except OSError:
                return False
        until(listening, 'WebKitWebDriver to listen', timeout=self.start_timeout)
        # A script may take as long as any other wait (WebDriver's own limit is 30 s).
        capabilities = {'capabilities': {'alwaysMatch': {
            'timeouts': {'script': DEADLINE * 1000},
            'webkitgtk:browserOptions': {'binary': self.binary, 'args': ['--automation']}}}}
        answer = self._request('POST', '/session', capabilities, timeout=self.start_timeout)
        self.session = answer['sessionId']

    def close(self):
        if self.session:
            try:
                self._request('DELETE', f'/session/{self.session}', timeout=20)
            except Exception:
                pass
            self.session = None
        for proc in (self.process, self.driver):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.driver:
            try:
                os.killpg(self.driver.pid, signal.SIGKILL)  # whatever of its group is left
            except (ProcessLookupError, PermissionError):
                pass
        if getattr(self, 'output', None):
            self.output.close()
        if getattr(self, 'home', None) and not os.environ.get('KOVI_KEEP_WINDOW_HOME'):
            shutil.rmtree(self.home, ignore_errors=True)

    def stop(self, timeout=DEADLINE):
        """Sends SIGTERM to the program started without WebDriver; returns its exit code."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=timeout)

    def program_output(self):
        self.output.flush()
        with open(self.output_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    # ---- WebDriver

    # WebDriver answers a script that ran into the session's script limit itself: the HTTP wait
    # is a little longer, so that the driver's own answer says what went wrong.
    def _request(self, method, path, body=None, timeout=DEADLINE + 30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b'null')['value']
        except urllib.error.HTTPError as e:
            raise WindowError(f'WebDriver {method} {path}: {e.read().decode("utf-8", "replace")}')

    def execute(self, script, *args):
        """Runs `script` (a function body; `arguments` holds args) and returns its value."""
        return self._request('POST', f'/session/{self.session}/execute/sync',
                             {'script': script, 'args': list(args)})

    def execute_async(self, script, *args):
        """Runs `script`, whose last argument is the callback that answers."""
        return self._request('POST', f'/session/{self.session}/execute/async',
                             {'script': script, 'args': list(args)})

    def call(self, cmd, args=None):
        """A bridge call from the page: {'ok': True, 'value': v} or {'ok': False, 'error': text}."""
        return self.execute_async(_CALL, cmd, args or {})

    def click(self, css):
        """A user's click on the first element matching `css`."""
        element = self._request('POST', f'/session/{self.session}/element',
                                {'using': 'css selector', 'value': css})
        element_id = next(iter(element.values()))
        self._request('POST', f'/session/{self.session}/element/{element_id}/click', {})

    def url(self):
        return self._request('GET', f'/session/{self.session}/url')

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + '.png')
        png = base64.b64decode(self._request('GET', f'/session/{self.session}/screenshot'))
        with open(path, 'wb') as f:
            f.write(png)
        return path

    def wait_until(self, script, *args, timeout=DEADLINE):
        """Polls `script` until it returns a truthy value, which is returned."""
        return until(lambda: self.execute(script, *args), f'the page script: {script}', timeout, interval=0.1)

    def reload(self, timeout=DEADLINE):
        """Reloads the page and returns once the new one has loaded. The old page is marked first,
        so that a query cannot be answered by it; a query the unload cuts off is asked again."""
        self.execute('window.__kovi_old_page = true; setTimeout(() => location.reload(), 0); return true;')

        def loaded():
            try:
                return self.execute("return !window.__kovi_old_page && document.readyState === 'complete';")
            except WindowError as e:
                if '"no such frame"' in str(e) or 'unload' in str(e):
                    return False
                raise
        until(loaded, 'the reloaded page', timeout, interval=0.1)

    # ---- the window-test build's hooks

    def queue_dialog(self, kind, answer):
        """The next `kind` dialog ('open', 'save', 'message') answers `answer` (None: cancelled)."""
        with open(self.answers_path, 'a') as f:
            f.write(json.dumps({'dialog': kind, 'answer': answer}) + '\n')

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_log(self, prefix, count=1, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            lines = [line for line in self.log() if line.startswith(prefix)]
            if len(lines) >= count:
                return lines
            for proc in (self.process, self.driver):
                if proc and proc.poll() is not None:
                    raise WindowError(f'the program ended ({proc.returncode}) before "{prefix}":\n'
                                      + self.program_output())
            if time.monotonic() > deadline:
                raise WindowError(f'no "{prefix}" in the log: {self.log()}\n' + self.program_output())
            time.sleep(0.05)


def xdotool(*args, check=True):
    return subprocess.run(['xdotool', *args], check=check, capture_output=True, text=True).stdout.strip()


def find_window(title, timeout=DEADLINE):
    """The X window id of the first shown window whose title matches `title` exactly."""
    ids = until(lambda: xdotool('search', '--onlyvisible', '--name', f'^{title}$', check=False).split(),
                f'a window titled {title!r}', timeout, interval=0.1)
    return ids[0]


def selection(name='clipboard', target=None):
    """What the X selection `name` holds (as `target`, a type), or None when nobody serves it."""
    args = ['xclip', '-selection', name, '-o'] + (['-t', target] if target else [])
    try:
        done = subprocess.run(args, capture_output=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout.decode('utf-8', 'replace') if done.returncode == 0 else None


@contextlib.contextmanager
def pasted_png(image, title):
    """Puts `image` (PNG bytes) on the X clipboard and presses Ctrl+V in the window titled `title`.
    The clipboard's owner, xclip, lives until the block ends, so the shell can still read it."""
    owner = subprocess.Popen(['xclip', '-selection', 'clipboard', '-t', 'image/png', '-i'],
                             stdin=subprocess.PIPE)
    owner.stdin.write(image)
    owner.stdin.close()
    try:
        until(lambda: 'image/png' in (selection(target='TARGETS') or ''), 'xclip to offer the image')
        xdotool('windowfocus', '--sync', find_window(title))
        xdotool('key', 'ctrl+v')
        yield
    finally:
        owner.kill()
        owner.wait()
