"""The application driven by WebKitWebDriver: a click in the page and the back end's answer."""

import json
import os
import unittest

from harness import APP, ShellCase, wait_until
from webdriver import Browser


class DrivenByWebDriver(ShellCase):
    def test_a_click_in_the_page_gets_the_back_ends_answer(self):
        browser = Browser(APP, dict(os.environ, PELNIX_DATA_DIR=self.data_dir))
        # The page never closes its window on the driver's request (the main window's close is
        # the application's own); ending the session then stops the application anyway.
        self.addCleanup(browser.close)

        self.assertEqual(browser.url(), "pelnix://localhost/index.html")
        browser.click("[data-test=ping]")
        answer = browser.find("[data-test=answer]")
        text = wait_until(lambda: browser.text(answer), "the answer")
        self.assertEqual(json.loads(text), {"ok": "pong"})


if __name__ == "__main__":
    unittest.main()
