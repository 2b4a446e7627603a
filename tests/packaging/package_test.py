"""The program installed like a desktop application: into a prefix with `cmake --install`, and as
the Debian package that CPack makes. Both use the program already built in KOVI_BUILD_DIR.

The packaged program is started from a scratch root (dpkg -x), in network and mount namespaces of
its own: the agent port there is ours alone, and the build and source trees are hidden under empty
file systems, so the program can only succeed with what the package holds.
"""
import json
import os
import gzip
import queue
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.environ.get('KOVI_BUILD_DIR', '')
SOURCE = os.environ.get('KOVI_SOURCE_DIR', '')
APP_ID = 'com.quorvane.de-ruz'
VERSION = '0.1.0'
DEADLINE = 120
MCP_URL = 'http://127.0.0.1:18182/mcp'

ICONS = {32: '32x32', 128: '128x128', 256: '256x256'}
# Everything installed below the prefix, and nothing else: no test program, benchmark or fixture.
INSTALLED = {
    'bin/kovi',
    f'share/applications/{APP_ID}.desktop',
    f'share/metainfo/{APP_ID}.metainfo.xml',
    'share/man/man1/kovi.1.gz',
    'share/doc/kovi/copyright',
    'share/doc/kovi/changelog.gz',
} | {f'share/icons/hicolor/{d}/apps/{APP_ID}.png' for d in ICONS.values()}


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=DEADLINE * 3, **kwargs)


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def png_header(path):
    """(width, height, bit depth, colour type) of a PNG file, or None when it is no PNG."""
    with open(path, 'rb') as f:
        head = f.read(8 + 8 + 13)
    if len(head) < 29 or head[:8] != b'\x89PNG\r\n\x1a\n' or head[12:16] != b'IHDR':
        return None
    width, height, depth, colour = struct.unpack('>IIBB', head[16:26])
    return width, height, depth, colour


def readme_settings():
    """The environment variables that the README's "Settings" section documents."""
    with open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    section = text.split('\n## Settings\n', 1)[1].split('\n## ', 1)[0]
    return set(re.findall(r'`([A-Z][A-Z0-9]*_[A-Z0-9_]+)`', section))


def desktop_entry(path):
    entry = {}
    with open(path, encoding='utf-8') as f:
        lines = [line.rstrip('\n') for line in f]
    assert lines[0] == '[Desktop Entry]', lines[0]
    for line in lines[1:]:
        if line and not line.startswith('#'):
            key, _, value = line.partition('=')
            entry[key] = value
    return entry


class InstalledFilesChecks:
    """Checks of the files installed under `prefix_root` (the prefix inside the staging root)."""

    def check_installed_files(self, prefix_root):
        self.assertEqual(files_under(prefix_root), INSTALLED)
        self.assertTrue(os.access(os.path.join(prefix_root, 'bin/kovi'), os.X_OK))

        desktop = os.path.join(prefix_root, f'share/applications/{APP_ID}.desktop')
        # Its warnings and hints count too: two main categories, for one, list the program twice in
        # the menus, and the validator only hints at that.
        result = run(['desktop-file-validate', desktop])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, '')
        entry = desktop_entry(desktop)
        self.assertEqual(entry['Type'], 'Application')
        self.assertEqual(entry['Name'], 'QV - Quorvane OCR')
        self.assertTrue(entry['Comment'])
        self.assertEqual(entry['Exec'], 'kovi')
        self.assertEqual(entry['Icon'], APP_ID)
        self.assertEqual(entry['Categories'], 'Graphics;Scanning;OCR;')
        self.assertNotIn('MimeType', entry)  # the program takes no file arguments

        # The manual page tells of every setting the README documents.
        with gzip.open(os.path.join(prefix_root, 'share/man/man1/kovi.1.gz'), 'rt', encoding='utf-8') as f:
            manual = f.read().replace('\\-', '-')
        settings = readme_settings()
        self.assertIn('KOVI_UPDATER_PUBKEY', settings)
        self.assertEqual({name for name in settings if name not in manual}, set())

        metainfo = os.path.join(prefix_root, f'share/metainfo/{APP_ID}.metainfo.xml')
        result = run(['appstreamcli', 'validate', '--no-net', metainfo])
        self.assertEqual(result.returncode, 0, result.stdout)

        for size, directory in ICONS.items():
            with self.subTest(icon=directory):
                icon = os.path.join(prefix_root, f'share/icons/hicolor/{directory}/apps/{APP_ID}.png')
                self.assertEqual(png_header(icon), (size, size, 8, 6))  # 8-bit RGBA


class InstallTest(unittest.TestCase, InstalledFilesChecks):
    def test_cmake_install_puts_the_program_and_its_desktop_files_under_the_prefix(self):
        with tempfile.TemporaryDirectory(prefix='kovi-install-') as stage:
            result = run(['cmake', '--install', BUILD, '--prefix', '/opt/kovi'],
                         env=dict(os.environ, DESTDIR=stage))
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(os.listdir(stage), ['opt'])
            self.check_installed_files(os.path.join(stage, 'opt/kovi'))


def package_fields(deb):
    """The control fields of a .deb, as dpkg-deb --info prints them."""
    result = run(['dpkg-deb', '--info', deb])
    assert result.returncode == 0, result.stdout
    fields = {}
    for line in result.stdout.splitlines():
        # Control fields are indented by one space; the archive summary above them by more.
        if line.startswith(' ') and not line.startswith('  ') and ':' in line:
            key, _, value = line[1:].partition(':')
            fields[key] = value.strip()
    return fields


def relations(text):
    """Package names of a Depends or Recommends field, versions and alternatives dropped."""
    names = set()
    for item in text.split(','):
        for alternative in item.split('|'):
            names.add(alternative.strip().split(' ')[0].split(':')[0])
    return names


class DebTest(unittest.TestCase, InstalledFilesChecks):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix='kovi-deb-')
        arch = run(['dpkg', '--print-architecture']).stdout.strip()
        # The package of the program already built: cpack only runs the install rules.
        result = run(['cpack', '-G', 'DEB', '-B', cls.scratch.name, '--config',
                      os.path.join(BUILD, 'CPackConfig.cmake')], cwd=BUILD)
        cls.cpack_output = result.stdout
        cls.deb = os.path.join(cls.scratch.name, f'kovi_{VERSION}_{arch}.deb')
        cls.root = os.path.join(cls.scratch.name, 'root')
        if os.path.isfile(cls.deb):
            os.makedirs(cls.root)
            cls.extract_output = run(['dpkg', '-x', cls.deb, cls.root]).stdout

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        self.assertTrue(os.path.isfile(self.deb), self.cpack_output)

    def test_the_package_names_what_the_program_links_and_runs(self):
        fields = package_fields(self.deb)
        self.assertEqual(fields['Package'], 'kovi')
        self.assertEqual(fields['Version'], VERSION)
        depends = relations(fields['Depends'])
        # From the libraries the program links (dpkg-shlibdeps), and the PDF tools it runs.
        for package in ('libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'poppler-utils'):
            self.assertIn(package, depends)
        self.assertTrue(any(name.startswith('libtorch') for name in depends), fields['Depends'])
        self.assertEqual(relations(fields['Recommends']), {'maim', 'slurp', 'grim'})
        self.assertEqual(fields['Maintainer'], 'Kovi Desktop developers <kovi@quorvane.com>')

    def test_lintian_finds_nothing_to_warn_of(self):
        # Its errors and warnings; the informational tags (hardening hints and the like) do not count.
        result = run(['lintian', '--tag-display-limit', '0', self.deb])
        found = [line for line in result.stdout.splitlines() if line.startswith(('E:', 'W:'))]
        self.assertEqual(found, [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_package_holds_the_installed_files_under_usr(self):
        result = run(['dpkg-deb', '--contents', self.deb])
        self.assertEqual(result.returncode, 0, result.stdout)
        paths = [line.split()[-1] for line in result.stdout.splitlines()]
        for path in paths:
            self.assertTrue(path in ('./', './usr/') or path.startswith('./usr/'), path)
        self.assertEqual(os.listdir(self.root), ['usr'], self.extract_output)
        self.check_installed_files(os.path.join(self.root, 'usr'))

    def test_the_packaged_program_starts_headless_without_the_build_tree(self):
        program = os.path.join(self.root, 'usr/bin/kovi')
        hidden = [d for d in (BUILD, SOURCE) if d]
        result = run(['unshare', '--net', '--mount', '--', sys.executable, os.path.abspath(__file__),
                      'start', program] + hidden)
        if 'unshare failed' in result.stdout:
            self.skipTest('no private network and mount namespace here: ' + result.stdout.strip())
        self.assertEqual(result.returncode, 0, result.stdout)
        report = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(report['hidden'], hidden)
        self.assertIn('(no window)', report['output'])
        self.assertEqual(report['status'], 'Model not loaded')
        self.assertEqual(report['exit'], 0, report['output'])


# ---- Run inside the private namespaces by the test above: brings the loopback interface up, hides
# the given folders, starts the program headless, asks its agent server for get_status, stops it
# with SIGTERM, and prints one JSON line: {"hidden", "status", "exit", "output"}.

def get_status():
    request = {'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
               'params': {'name': 'get_status', 'arguments': {}}}
    http = urllib.request.Request(MCP_URL, data=json.dumps(request).encode(), method='POST',
                                  headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(http, timeout=DEADLINE) as answer:
        return json.loads(answer.read())['result']['content'][0]['text']


def start_in_namespaces(program, hidden):
    for argv in (['ip', 'link', 'set', 'lo', 'up'],) + tuple(
            ['mount', '-t', 'tmpfs', 'tmpfs', d] for d in sorted(hidden, key=len, reverse=True)):
        result = run(argv)
        if result.returncode != 0:
            raise SystemExit(f'{argv}: {result.stdout}')
    # Each folder is gone (inside another hidden one) or empty.
    gone = [d for d in hidden if not os.path.isdir(d) or not os.listdir(d)]
    home = tempfile.mkdtemp(prefix='kovi-home-')
    env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    env.update({'HOME': home, 'XDG_CONFIG_HOME': os.path.join(home, 'config')})
    child = subprocess.Popen([program], cwd=home, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    output = []

    def read():
        for line in child.stdout:
            output.append(line)
            lines.put(line)
        lines.put(None)
    reader = threading.Thread(target=read)
    reader.start()
    status = None
    try:
        # The headless loop names the agent server as it begins to wait for a signal; the server
        # thread may still be binding then, so the first requests may be refused.
        end = time.monotonic() + DEADLINE
        while True:
            line = lines.get(timeout=max(0.0, end - time.monotonic()))
            if line is None or '(no window)' in line:
                break
        while status is None and child.poll() is None and time.monotonic() < end:
            try:
                status = get_status()
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.1)
    finally:
        child.send_signal(signal.SIGTERM)
        code = child.wait(timeout=DEADLINE)
        reader.join()
    print(json.dumps({'hidden': gone, 'status': status, 'exit': code, 'output': ''.join(output)}))


if __name__ == '__main__':
    if len(sys.argv) >= 3 and sys.argv[1] == 'start':
        start_in_namespaces(sys.argv[2], sys.argv[3:])
    else:
        unittest.main()
