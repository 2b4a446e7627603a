"""The OCR tab in the real window with the real core and a tiny model: files from the open
dialog, a batch run, the results in the page and in the history, an export written through
the save dialog, and an image pasted from the X clipboard.

Run by CTest as shell.window.ocr under xvfb-run; uses the window harness of tests/shell.
$KOVI_TINY_MODEL writes the model and prints (as JSON) the text it reads in every image.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tests', 'shell'))
from window_harness import DEADLINE, Window, WindowError, pasted_png, until  # noqa: E402
from window_test import TITLE, png  # noqa: E402

CLICK = "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;"
ROWS = "return [...document.querySelectorAll('[data-testid=entry-row]')].map(r => r.dataset.status);"
PAGES = "return [...document.querySelectorAll('[data-testid=result-page] .pixel-result')].map(e => e.textContent);"


class SteadyWindow(Window):
    """The window with its queries made steady: while the core's events are being run in the
    page, WebKitWebDriver now and then fails a script with an empty "unknown error". A query
    changes nothing, so it is asked again; clicks go through `execute` and are never repeated."""

    def steady(self, query, attempts=3):
        for attempt in range(attempts):
            try:
                return query()
            except WindowError as e:
                if '"unknown error","message":""' not in str(e) or attempt == attempts - 1:
                    raise
                time.sleep(0.2)

    def wait_until(self, script, *args, timeout=DEADLINE):
        return self.steady(lambda: super(SteadyWindow, self).wait_until(script, *args, timeout=timeout))

    def read(self, script, *args):
        return self.steady(lambda: self.execute(script, *args))

    def ask(self, cmd, args=None):
        """A core command that only reads."""
        return self.steady(lambda: self.call(cmd, args))


def two_page_pdf():
    """A PDF of two blank A6 pages, with a correct cross-reference table."""
    objects = [b'<< /Type /Catalog /Pages 2 0 R >>',
               b'<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>',
               b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 298 420] >>',
               b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 298 420] >>']
    out = bytearray(b'%PDF-1.4\n')
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n%s\nendobj\n' % (number, body)
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    return bytes(out)


def csv_layout(rows):
    """The CSV export of (file name, page, text) rows, every field quoted, line feeds folded."""
    def field(text):
        return '"' + text.replace('"', '""') + '"'
    return 'File,Page,Text\n' + ''.join(
        f'{field(name)},{page},{field(text).replace(chr(10), chr(92) + "n")}\n' for name, page, text in rows)


class OcrWindowTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='kovi-ocr-window-')
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.model = os.path.join(self.scratch, 'model')
        made = subprocess.run([os.environ['KOVI_TINY_MODEL'], self.model], check=True, capture_output=True)
        self.text = json.loads(made.stdout)
        self.image = os.path.join(self.scratch, 'page.png')
        with open(self.image, 'wb') as f:
            f.write(png(64, 48, (20, 200, 90)))
        self.pdf = os.path.join(self.scratch, '两页.pdf')
        with open(self.pdf, 'wb') as f:
            f.write(two_page_pdf())

    def select(self, w, name):
        """Clicks the row of the entry `name` and waits for the result pane to show it."""
        self.assertTrue(w.execute(
            "const r = [...document.querySelectorAll('[data-testid=entry-row]')]"
            ".find(r => r.querySelector('.ocr-row-name').textContent === arguments[0]);"
            "if (!r) return false; r.click(); return true;", name))
        w.wait_until("return document.querySelector('[data-testid=result-name]').textContent === arguments[0];", name)

    def test_files_run_export_and_paste(self):
        with SteadyWindow() as w:
            w.wait_until("return !!document.querySelector('.welcome-start');")
            w.execute(CLICK, '.welcome-start')
            self.assertEqual(w.call('load_model', {'path': self.model})['ok'], True)
            # A new page asks the core afresh: the model is there, nothing else is.
            w.reload()
            w.wait_until("return !!document.querySelector('[data-testid=model-status] .c-green');")

            # Two files from the open dialog: an image and a PDF whose page count the core reads.
            w.queue_dialog('open', [self.image, self.pdf])
            self.assertTrue(w.execute(CLICK, '[data-testid=add-files]'))
            self.assertEqual(w.wait_until(f"const s = (() => {{ {ROWS} }})(); return s.length === 2 ? s : null;"),
                             ['Pending', 'Pending'])
            w.wait_for_log('dialog open')

            self.assertTrue(w.execute(CLICK, '[data-testid=start]'))
            w.wait_until(f"const s = (() => {{ {ROWS} }})(); return s.every(x => x === 'Done');")
            w.wait_until("return !document.querySelector('[data-testid=stop]');")
            self.select(w, 'page.png')
            self.assertEqual(w.read(PAGES), [self.text])
            self.select(w, '两页.pdf')
            self.assertEqual(w.read(PAGES), [self.text, self.text])
            self.assertEqual(w.read("return [...document.querySelectorAll('.ocr-page-label')].length;"), 2)
            w.screenshot('ocr-batch-done')

            # The run is one history record holding both files.
            listed = w.ask('list_history')['value']
            self.assertEqual(len(listed), 1)
            record = w.ask('get_history_detail', {'id': listed[0]['id']})['value']
            self.assertTrue(record['success'])
            self.assertEqual([(f['name'], f['text']) for f in record['files']],
                             [('page.png', self.text),
                              ('两页.pdf', f'[Page 1]\n{self.text}\n\n[Page 2]\n{self.text}')])

            # Export as CSV through the save dialog: the file holds exactly the layout.
            target = os.path.join(self.scratch, 'out.csv')
            w.queue_dialog('save', target)
            self.assertTrue(w.execute(CLICK, '[data-testid=export]'))
            w.wait_until("return !!document.querySelector('[data-testid=export-dialog]');")
            self.assertTrue(w.execute(CLICK, '[data-testid=export-dialog] [data-format=csv]'))
            w.wait_until("return !document.querySelector('[data-testid=export-dialog]');")
            saved = w.wait_for_log('dialog save ')[0]
            self.assertRegex(saved, r'^dialog save ocr_export_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$')
            until(lambda: os.path.exists(target), f'the export {target}')
            with open(target, 'rb') as f:
                self.assertEqual(f.read(), csv_layout([('page.png', 1, self.text), ('两页.pdf', 1, self.text),
                                                       ('两页.pdf', 2, self.text)]).encode())

            # An image on the X clipboard, pasted with Ctrl+V, is recognised on the next Start;
            # the finished files are not run again.
            with pasted_png(png(40, 30, (250, 250, 250)), TITLE):
                w.wait_until(f"return (() => {{ {ROWS} }})().length === 3;")
            self.assertTrue(w.execute(CLICK, '[data-testid=start]'))
            w.wait_until(f"const s = (() => {{ {ROWS} }})(); return s.every(x => x === 'Done');")
            w.wait_until("return !document.querySelector('[data-testid=stop]');")
            pasted = w.read("const n = [...document.querySelectorAll('.ocr-row-name')].map(e => e.textContent);"
                               "return n.find(t => t.startsWith('Pasted Image ')) || n.join('|');")
            self.assertTrue(pasted.startswith('Pasted Image '), pasted)
            self.select(w, pasted)
            self.assertEqual(w.read(PAGES), [self.text])
            listed = w.ask('list_history')['value']
            self.assertEqual(len(listed), 2)
            w.screenshot('ocr-pasted-done')

            # The History tab lists both runs, and each opens with its image: the pasted one,
            # and for the batch its first file.
            self.assertTrue(w.execute(CLICK, '[data-tab=history]'))
            w.wait_until("return document.querySelectorAll('.history-row').length === 2;")
            shown = []
            for index in range(2):
                self.assertTrue(w.execute("const r = document.querySelectorAll('.history-row')[arguments[0]];"
                                          "if (!r) return false; r.click(); return true;", index))
                shown.append(tuple(w.wait_until(
                    "const img = document.querySelector('.history-detail .history-image');"
                    "if (!img || !img.complete || !img.naturalWidth) return null;"
                    "return [img.src.slice(0, 15), img.naturalWidth, img.naturalHeight];")))
                w.screenshot(f'history-detail-{index}')
                self.assertTrue(w.execute(CLICK, '.history-detail .page-head button'))
                w.wait_until("return !!document.querySelector('.history-list');")
            self.assertEqual(sorted(shown), [('data:image/png;', 40, 30), ('data:image/png;', 64, 48)])


if __name__ == '__main__':
    unittest.main()
