"""The page in the real window with the real core: start-up, model state, settings on disk,
a model download from a local hub with its progress, the file's deletion, the History tab
painted anew where removed records were, and views painted whole after a pressed button left them.

Run by CTest as shell.window.page under xvfb-run; uses the window harness of tests/shell.
"""
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tests', 'shell'))
from window_harness import Window, find_window, until, xdotool  # noqa: E402
from window_test import TITLE, png  # noqa: E402

CLICK = "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;"
Q8_NAME = 'paddleocr-vl-1.5-q8_0.gguf'
Q8_SIZE = 1285234336
MODELS = os.path.join('config', 'com.quorvane.de-ruz', 'models')
HISTORY = os.path.join('config', 'com.quorvane.de-ruz', 'history')
# Resolves once the page has painted the frame after the one that is pending.
PAINTED = "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"


def write_history(home, count, image=None, lines=1):
    """Stores `count` single-image records the way the core keeps them, each with `lines` lines of
    text and, when given, `image` (PNG bytes) as its kept image."""
    for i in range(count):
        record_id = str(1700000000000 + i)
        folder = os.path.join(home, HISTORY, record_id)
        os.makedirs(folder, exist_ok=True)
        text = '\n'.join(f'text {i}' + (f' line {n}' if lines > 1 else '') for n in range(lines))
        with open(os.path.join(folder, 'metadata.json'), 'w') as f:
            json.dump({'id': record_id, 'timestamp': int(record_id), 'task': 'Ocr', 'custom_prompt': None,
                       'success': True, 'text': text, 'error': None, 'duration_ms': 5,
                       'image_filename': 'image.png', 'file_count': 1, 'files': []}, f)
        if image is not None:
            with open(os.path.join(folder, 'image.png'), 'wb') as f:
                f.write(image)


def press_on_arrival(w, window, css):
    """A user's click on the first element matching `css`, pressed the moment the pointer gets
    there: while a tag still eases into its place under the pointer."""
    x, y = w.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", css)
    xdotool('mousemove', '--window', window, str(x), str(y), 'click', '1')


def write_sparse_model(path, size):
    """A whole GGUF file of `size` bytes, as the download takes only a file the loader reads whole: a header
    with one F32 tensor that fills the rest, which is left a hole on disk."""
    name = b'weights'
    head = struct.pack('<IIQQQ', 0x46554747, 3, 1, 0, len(name)) + name
    data_offset = (len(head) + struct.calcsize('<IQIQ') + 31) // 32 * 32
    head += struct.pack('<IQIQ', 1, (size - data_offset) // 4, 0, 0)
    with open(path, 'wb') as f:
        f.write(head)
        f.truncate(size)


# The right-hand strip where the scroller's overlay scroll bar is drawn: the toolkit shows it for a
# while after the content's height changes and fades it on a clock of its own, so that the same view
# may be captured with or without it.
SCROLL_BAR_STRIP = 16


def changed_pixels(first, second, top):
    """How many pixels of two screenshots differ visibly, from the row `top` down, left of the scroll
    bar's strip."""
    def rows(path):
        return subprocess.run(['convert', path, '-chop', f'0x{top}', '-gravity', 'East',
                               '-chop', f'{SCROLL_BAR_STRIP}x0', 'rgb:-'],
                              check=True, capture_output=True).stdout
    a, b = rows(first), rows(second)
    if len(a) != len(b):
        return max(len(a), len(b)) // 3
    return sum(1 for i in range(0, len(a), 3)
               if abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2]) > 24)


class Hub(http.server.ThreadingHTTPServer):
    """A model hub on 127.0.0.1 serving a sparse file of the q8_0 file's exact size. The second half
    comes in small pieces until the test has seen the page's progress between 0 and 100 %, so that
    the bar is seen half-way however fast or slow the machine is."""

    def __init__(self, path):
        self.path = path
        self.requests = []
        self.progress_seen = threading.Event()
        super().__init__(('127.0.0.1', 0), HubHandler)


class HubHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        if not self.path.endswith('/PaddleOCR-VL-1.5-GGUF/resolve/master/' + Q8_NAME):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Length', str(Q8_SIZE))
        self.end_headers()
        chunk, piece = 32 << 20, 1 << 20
        with open(self.server.path, 'rb') as f:
            sent = 0
            while sent < Q8_SIZE:
                held = sent >= Q8_SIZE // 2 and not self.server.progress_seen.is_set()
                data = f.read(piece if held else chunk)
                self.wfile.write(data)
                sent += len(data)
                if held:
                    # Pieces go on arriving while held, so the core goes on reporting its progress.
                    self.server.progress_seen.wait(0.05)

    def log_message(self, *args):
        pass


class PageWindowTest(unittest.TestCase):
    def test_page_starts_asks_the_core_and_keeps_settings(self):
        with Window() as w:
            # First start in a fresh home: the welcome dialog in Chinese, the version from the shell.
            w.wait_until("return !!document.querySelector('[data-testid=welcome-dialog]');")
            self.assertEqual(w.wait_until(
                "const v = document.querySelector('[data-testid=version-button]');"
                "return v && v.textContent !== 'v... \u2191' ? v.textContent : null;"), 'v0.1.0 \u2191')
            # The OCR tab's status card shows the core's answer: no model is loaded at start.
            w.wait_until("return document.body.innerText.includes('\u25cb QV \u4f11\u7720\u4e2d');")
            w.screenshot('page-first-start')
            self.assertTrue(w.execute(CLICK, '.welcome-start'))
            self.assertEqual(w.execute("return localStorage.getItem('qv_has_visited');"), 'true')

            # The Settings tab shows what the core says of the model files and the settings.
            self.assertTrue(w.execute(CLICK, 'button[data-tab=models]'))
            w.wait_until("return document.querySelectorAll('.model-card').length === 2;")
            sizes = w.execute("return [...document.querySelectorAll('.model-size')].map(e => e.textContent);")
            self.assertEqual(sizes, ['大小: 1.79 GB', '大小: 1.20 GB'])
            self.assertEqual(w.execute("return document.querySelectorAll('.model-card .c-red').length;"), 2)
            switch = "return document.querySelector('[data-testid=auto-load-switch]').getAttribute('aria-checked');"
            self.assertEqual(w.execute(switch), 'false')

            # The switch saves the settings file through the core.
            self.assertTrue(w.execute(CLICK, '[data-testid=auto-load-switch]'))
            w.wait_until(switch.replace('return ', 'return "true" === '))
            settings = os.path.join(w.home, 'config', 'com.quorvane.de-ruz', 'settings.json')
            with open(settings) as f:
                self.assertEqual(json.load(f), {'auto_load_model': True, 'last_loaded_model': None})
            w.screenshot('page-settings')


    def test_history_repaints_where_removed_records_were(self):
        # A removed card's blurred halo has been seen to stay on the screen; whether it does
        # depends on the painting, so each removal is tried a few times.
        rows = "return document.querySelectorAll('.history-row').length === arguments[0];"
        with Window() as w:
            w.wait_until("return !!document.querySelector('.welcome-start');", timeout=30)
            w.execute(CLICK, '.welcome-start')
            for attempt in range(3):
                for action, left in (('delete', 3), ('clear', 0)):
                    write_history(w.home, 4)
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=ocr]'))
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=history]'))
                    w.wait_until(rows, 4, timeout=20)
                    if action == 'delete':
                        self.assertTrue(w.execute(CLICK, '.history-row'))
                        w.wait_until("return !!document.querySelector('.history-detail');", timeout=20)
                        self.assertTrue(w.execute(CLICK, '.history-detail .page-head .c-red'))
                    else:
                        w.queue_dialog('message', True)
                        self.assertTrue(w.execute(CLICK, '.history-list .page-head .c-red'))
                    w.wait_until(rows, left, timeout=20)
                    w.execute_async(PAINTED)
                    # Below the header (its title flickers) and the toast with its 4-pixel shadow,
                    # the screen must show what a fresh rendering of the tab shows.
                    top = w.execute("return Math.ceil(Math.max(...[...document.querySelectorAll("
                                    "'.app-header, [role=status]')].map(e => e.getBoundingClientRect().bottom))) + 8;")
                    removed = w.screenshot(f'history-after-{action}-{attempt}')
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=ocr]'))
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=history]'))
                    w.wait_until(rows, left, timeout=20)
                    w.execute_async(PAINTED)
                    fresh = w.screenshot(f'history-entered-after-{action}-{attempt}')
                    self.assertEqual(changed_pixels(removed, fresh, top), 0, f'{action}: see {removed}')

    def test_a_view_left_by_a_pressed_button_is_painted_whole(self):
        # A tag under the pointer moves on a layer of its own while its transition runs; pressed
        # at once, it changes the view of a page that scrolls while that layer lives. The view
        # then shown must be all on the screen, as a fresh rendering of the tab shows it.
        rows = "return document.querySelectorAll('.history-row').length === arguments[0];"
        detail = "return !!document.querySelector('.history-image') && document.querySelector('.history-image').complete;"
        cases = (
            # what is pressed, then what the view shows, and the tab that shows it afresh
            ('Delete', '.history-detail .page-head .c-red', (rows, 3), 'history'),
            ('Back', '.history-detail .page-head .c-cyan', (rows, 4), 'history'),
            ('the API tab', 'button[data-tab=mcp]', ("return !!document.querySelector('.api-card');",), 'mcp'),
        )
        with Window() as w:
            window = find_window(TITLE)
            w.wait_until("return !!document.querySelector('.welcome-start');")
            w.execute(CLICK, '.welcome-start')
            for name, button, shown, tab in cases:
                with self.subTest(name):
                    write_history(w.home, 4, image=png(480, 270), lines=40)
                    # Rest the pointer where the list and the detail show nothing.
                    xdotool('mousemove', '--window', window, '20', '780')
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=ocr]'))
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=history]'))
                    w.wait_until(rows, 4)
                    self.assertTrue(w.execute(CLICK, '.history-row'))
                    w.wait_until(detail)
                    self.assertTrue(w.execute("const s = document.querySelector('.app-scroll');"
                                              "return s.scrollHeight > s.clientHeight;"), 'the detail must scroll')
                    w.execute_async(PAINTED)
                    press_on_arrival(w, window, button)
                    w.wait_until(*shown)
                    # The pointer leaves what now lies under it, which then looks as it does
                    # afresh; the rest of the view is painted anew by nothing but the change.
                    xdotool('mousemove', '--window', window, '20', '780')
                    w.wait_until("return !document.querySelector('[role=status]') && !document.getAnimations()"
                                 ".some((a) => a instanceof CSSTransition);")
                    w.execute_async(PAINTED)
                    # Below the header, whose title flickers.
                    top = w.execute("return Math.ceil(document.querySelector('.app-header')"
                                    ".getBoundingClientRect().bottom) + 8;")
                    after = w.screenshot(f'view-after-{tab}-{name.split()[-1].lower()}')
                    self.assertTrue(w.execute(CLICK, 'button[data-tab=ocr]'))
                    self.assertTrue(w.execute(CLICK, f'button[data-tab={tab}]'))
                    w.wait_until(*shown)
                    w.execute_async(PAINTED)
                    fresh = w.screenshot(f'view-entered-{tab}-{name.split()[-1].lower()}')
                    self.assertEqual(changed_pixels(after, fresh, top), 0, f'{name}: see {after}')

    def test_download_with_progress_then_delete(self):
        scratch = tempfile.mkdtemp(prefix='kovi-hub-')
        try:
            sparse = os.path.join(scratch, Q8_NAME)
            write_sparse_model(sparse, Q8_SIZE)
            hub = Hub(sparse)
            threading.Thread(target=hub.serve_forever, daemon=True).start()
            env = {'KOVI_MODEL_HUB_URL': f'http://127.0.0.1:{hub.server_address[1]}', 'KOVI_MODEL_HUB_ACCOUNT': 'test'}
            with Window(env=env) as w:
                w.wait_until("return !!document.querySelector('.welcome-start');")
                w.execute(CLICK, '.welcome-start')
                w.execute(CLICK, 'button[data-tab=models]')
                card = "document.querySelector('.model-card[data-variant=q8_0]')"
                w.wait_until(f"return !!{card};")
                self.assertTrue(w.execute(CLICK, '.model-card[data-variant=q8_0] .pixel-btn-pink'))

                # The bar moves: percents seen while the file streams in, then the card is ready.
                seen = set()

                def downloaded():
                    fill = w.execute(f"const f = {card}.querySelector('.progress-fill'); return f ? f.style.width : null;")
                    if fill:
                        seen.add(int(float(fill.rstrip('%'))))
                        if any(0 < p < 100 for p in seen):
                            hub.progress_seen.set()
                    return w.execute(f"return {card}.querySelector('.c-green') !== null;")
                until(downloaded, 'the downloaded model card', interval=0.1)
                self.assertTrue(any(0 < p < 100 for p in seen), seen)
                path = os.path.join(w.home, MODELS, Q8_NAME)
                self.assertEqual(os.path.getsize(path), Q8_SIZE)
                self.assertFalse(os.path.exists(path + '.downloading'))
                self.assertEqual(hub.requests, ['/models/test/PaddleOCR-VL-1.5-GGUF/resolve/master/' + Q8_NAME])
                w.screenshot('page-downloaded')

                # Delete asks first; OK removes the file and the card goes back to Download.
                w.queue_dialog('message', True)
                self.assertTrue(w.execute(CLICK, '.model-card[data-variant=q8_0] .c-red'))
                w.wait_until(f"return {card}.querySelector('.pixel-btn-pink') !== null;")
                self.assertFalse(os.path.exists(path))
            hub.shutdown()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
