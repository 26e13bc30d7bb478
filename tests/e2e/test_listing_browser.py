"""A directory listing in a real browser: headless Chromium (driven over the DevTools protocol on
a pipe) opens the listing, which must render with hostile file names shown as text, and two
clicks on the Size header sort the rows by size and then reverse them."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from corvane_e2e import ProgramTestCase

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-pipe"]
# A name that would add an element and change the title if the page took it as markup.
HOSTILE = '"><img src=x onerror="document.title=\'owned\'">.txt'


class Browser:
    """Chromium with a fresh profile, spoken to over --remote-debugging-pipe: the browser reads
    commands from its descriptor 3 and writes answers and events to its descriptor 4, each message
    JSON ended by a NUL byte."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="corvane-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def bind_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            [CHROMIUM] + FLAGS + ["--user-data-dir=" + self.profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=bind_pipes)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except (AssertionError, OSError):
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise AssertionError("the browser did not answer in time")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise AssertionError("the browser ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, timeout=20, session=True):
        """Sends one command (to the page's session unless session is False); its result."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError("%s failed: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for_event(self, method, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event.get("method") == method:
                    self.events.remove(event)
                    return event
            self.events.append(self._read_message(deadline))

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")

    def navigate(self, url):
        self.events.clear()
        result = self.send("Page.navigate", {"url": url})
        self.check_navigation(result)
        self.wait_for_event("Page.loadEventFired")

    @staticmethod
    def check_navigation(result):
        if result.get("errorText"):
            raise AssertionError("navigation failed: " + result["errorText"])

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def click(self, x, y):
        """A left click with the mouse at (x, y) of the page."""
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})


class ListingInChromium(ProgramTestCase):
    def test_the_listing_renders_and_a_second_click_reverses_the_size_order(self):
        self.assertTrue(os.access(CHROMIUM, os.X_OK),
                        "Chromium is missing: tools/install-deps installs it")
        self.folder.write("htdocs/list/medium.txt", "m" * 300)
        self.folder.write("htdocs/list/small.txt", "s" * 10)
        self.folder.write("htdocs/list/large.txt", "l" * 2000)
        self.folder.write("htdocs/list/" + HOSTILE, "h" * 50)
        os.makedirs(self.folder.path("htdocs/list/folder"))
        self.folder.write("cfg/speed.txt", self.folder.read("cfg/speed.txt") + "threads=4\n")
        self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

        browser = Browser()
        self.addCleanup(browser.close)
        browser.open_page()
        browser.navigate("http://127.0.0.1:%d/list/" % self.folder.http_port)

        names = "Array.from(document.querySelectorAll('#dirTbl tr')).slice(1)" \
                ".map(function (r) { return r.cells[0].textContent; })"
        self.assertEqual(browser.evaluate("document.title"), "Index of /list/")
        self.assertEqual(browser.evaluate("document.querySelectorAll('img').length"), 0)
        self.assertEqual(browser.evaluate(names),
                         ["[folder]", HOSTILE, "large.txt", "medium.txt", "small.txt"])
        header = browser.evaluate(
            "(function () { var r = document.querySelector('#dirTbl tr.header td:nth-child(2)')"
            ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2,"
            " r.width, r.height]; })()")
        self.assertGreater(header[2], 0, "the table is not laid out")
        self.assertGreater(header[3], 0, "the table is not laid out")

        browser.click(header[0], header[1])
        ascending = browser.evaluate(names)
        self.assertEqual(ascending, ["[folder]", "small.txt", HOSTILE, "medium.txt", "large.txt"])
        browser.click(header[0], header[1])
        self.assertEqual(browser.evaluate(names), list(reversed(ascending)))
        self.assertEqual(browser.evaluate("document.title"), "Index of /list/")


if __name__ == "__main__":
    unittest.main()
