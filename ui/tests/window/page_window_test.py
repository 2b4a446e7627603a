"""The page in the real window with the real core: start-up, model state, settings on disk.

Run by CTest as shell.window.page under xvfb-run; uses the window harness of tests/shell.
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tests', 'shell'))
from window_harness import Window  # noqa: E402

CLICK = "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;"


class PageWindowTest(unittest.TestCase):
    def test_page_starts_asks_the_core_and_keeps_settings(self):
        with Window() as w:
            # First start in a fresh home: the welcome dialog in Chinese, the version from the shell.
            w.wait_until("return !!document.querySelector('[data-testid=welcome-dialog]');", timeout=30)
            self.assertEqual(w.wait_until(
                "const v = document.querySelector('[data-testid=version-button]');"
                "return v && v.textContent !== 'v... \u2191' ? v.textContent : null;", timeout=20), 'v0.1.0 \u2191')
            w.screenshot('page-first-start')
            self.assertTrue(w.execute(CLICK, '.welcome-start'))
            self.assertEqual(w.execute("return localStorage.getItem('qv_has_visited');"), 'true')

            # The Settings tab shows what the core says of the model files and the settings.
            self.assertTrue(w.execute(CLICK, 'button[data-tab=models]'))
            w.wait_until("return document.querySelectorAll('.model-card').length === 2;", timeout=20)
            sizes = w.execute("return [...document.querySelectorAll('.model-size')].map(e => e.textContent);")
            self.assertEqual(sizes, ['大小: 1.79 GB', '大小: 1.20 GB'])
            self.assertEqual(w.execute("return document.querySelectorAll('.model-card .c-red').length;"), 2)
            switch = "return document.querySelector('[data-testid=auto-load-switch]').getAttribute('aria-checked');"
            self.assertEqual(w.execute(switch), 'false')

            # The switch saves the settings file through the core.
            self.assertTrue(w.execute(CLICK, '[data-testid=auto-load-switch]'))
            w.wait_until(switch.replace('return ', 'return "true" === '), timeout=20)
            settings = os.path.join(w.home, 'config', 'com.quorvane.de-ruz', 'settings.json')
            with open(settings) as f:
                self.assertEqual(json.load(f), {'auto_load_model': True, 'last_loaded_model': None})
            w.screenshot('page-settings')


if __name__ == '__main__':
    unittest.main()
