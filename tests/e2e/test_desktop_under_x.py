"""The desktop program corvane under a virtual X server with a tray: it starts with its main
dialog, every control is drawn whole, Start is clicked and the server answers, an invalid field
turns red until it is right, closing the window leaves it running in the tray, the tray icon's
menu opens on a right click and every item does its work, and a second start shows the first
program's window."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from corvane_e2e import end_process, wait_until
from test_desktop_program import TITLE, DesktopFolder, close_window, page

HAVE_X = all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import", "trayer"))


@unittest.skipUnless(HAVE_X, "Xvfb, xdotool, ImageMagick or trayer missing")
class DesktopUnderX(unittest.TestCase):
    def setUp(self):
        self.folder = DesktopFolder()
        self.addCleanup(self.folder.close)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        self.addCleanup(end_process, self.xvfb)
        self.assertTrue(display, "Xvfb did not start")
        self.folder.env["DISPLAY"] = ":" + display
        self.folder.env.pop("ZU_GUI", None)
        # A tray as wide as its icons: it widens when the program's icon arrives.
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right",
                                      "--widthtype", "request", "--height", "32"],
                                     env=self.folder.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, self.tray)
        self.tray_window = self.xdo("search", "--sync", "--onlyvisible", "--class",
                                    "trayer").split()[0]

    def xdo(self, *args, timeout=30):
        return subprocess.run(["xdotool"] + list(args), env=self.folder.env, check=True,
                              timeout=timeout, capture_output=True, text=True).stdout

    def visible_window(self, name=TITLE):
        try:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                   env=self.folder.env, capture_output=True, text=True,
                                   timeout=10).stdout.split()
        except subprocess.TimeoutExpired:
            return None
        return found[0] if found else None

    def geometry(self, window):
        """(x, y, width, height) of window; zeros while the window is not there."""
        result = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                env=self.folder.env, capture_output=True, text=True, timeout=10)
        values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
        return tuple(int(values.get(key, 0)) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def tray_geometry(self):
        """(x, y, width, height) of the tray."""
        return self.geometry(self.tray_window)

    def has_tray_icon(self):
        return self.tray_geometry()[2] >= 24

    def menu_open(self):
        """True while a pop-up menu of the program shows: a visible window of its class taller
        than the tray icon, other than the main dialog."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "corvane"],
                               env=self.folder.env, capture_output=True, text=True,
                               timeout=10).stdout.split()
        for window in found:
            if subprocess.run(["xdotool", "getwindowname", window], env=self.folder.env,
                              capture_output=True, text=True, timeout=10).stdout.strip() == TITLE:
                continue
            if self.geometry(window)[3] > 40:
                return True
        return False

    def screenshot(self, window):
        """A screenshot of window: (file, width, height)."""
        shot = os.path.join(self.folder.root, "dialog.png")
        subprocess.run(["import", "-window", window, shot], env=self.folder.env, check=True,
                       timeout=30)
        geometry = subprocess.run(["identify", "-format", "%w %h", shot], check=True,
                                  capture_output=True, text=True, timeout=30).stdout.split()
        return shot, int(geometry[0]), int(geometry[1])

    @staticmethod
    def area(shot, size, rect):
        """The crop geometry of rect (dialog units of the 262 x 126 dialog) in shot."""
        width, height = size
        left, top, w, h = rect
        return "%dx%d+%d+%d" % (max(1, width * w // 262), max(1, height * h // 126),
                                width * left // 262, height * top // 126)

    def colours(self, shot, size, rect):
        """The number of colours in rect of shot."""
        return int(subprocess.run(["convert", shot, "-crop", self.area(shot, size, rect),
                                   "+repage", "-format", "%k", "info:"], check=True,
                                  capture_output=True, text=True, timeout=30).stdout)

    def mean_colour(self, shot, size, rect):
        """The mean (red, green, blue) of rect of shot, each 0 to 1."""
        text = subprocess.run(["convert", shot, "-crop", self.area(shot, size, rect), "+repage",
                               "-format", "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:"],
                              check=True, capture_output=True, text=True, timeout=30).stdout
        return tuple(float(v) for v in text.split())

    def settled_colour(self, window, size, rect, wanted, timeout=10):
        """The mean colour of rect once wanted(r, g, b) holds, or the last one seen after
        timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            colour = self.mean_colour(self.screenshot(window)[0], size, rect)
            if wanted(*colour) or time.monotonic() > deadline:
                return colour
            time.sleep(0.05)

    def click(self, window, size, rect):
        """Clicks the middle of rect (dialog units) of window."""
        width, height = size
        left, top, w, h = rect
        self.xdo("mousemove", "--window", window, str(width * (left + w // 2) // 262),
                 str(height * (top + h // 2) // 126), "click", "1")

    def test_start_from_the_dialog_and_keep_running_in_the_tray(self):
        program = self.folder.desktop()
        wait_until(self.visible_window, 60, "the main dialog never showed")
        window = self.visible_window()

        # A screenshot of the dialog: its window holds the dialog's light face and dark text.
        shot, width, height = self.screenshot(window)
        size = (width, height)
        self.assertGreater(width, 300)
        self.assertGreater(height, 150)
        # Every control's area (dialog units of the 262 x 126 dialog) holds more than one colour:
        # its frame, text or tick.
        controls = {"host": (7, 18, 102, 14), "HTTP port": (115, 18, 40, 14),
                    "HTTPS port": (162, 18, 40, 14), "No HTTPS": (210, 20, 47, 10),
                    "document path": (7, 50, 215, 14), "...": (225, 50, 30, 14),
                    "autostart": (8, 73, 206, 10), "Start": (7, 104, 50, 14),
                    "Stop": (62, 104, 50, 14)}
        for name, rect in controls.items():
            self.assertGreater(self.colours(shot, size, rect), 1, "nothing drawn for " + name)
        # Every control is whole: the gaps between the port fields and the check box, and the
        # empty area below the check box, show the dialog's face only.
        for name, rect in {"between the port fields": (156, 18, 5, 14),
                           "between the HTTPS port and No HTTPS": (203, 18, 6, 14),
                           "below the check box": (150, 98, 40, 4)}.items():
            self.assertEqual(self.colours(shot, size, rect), 1, "something drawn " + name)

        self.click(window, size, controls["Start"])
        wait_until(lambda: page(self.folder.http_port, "/desktop.html"), 60,
                   "the server did not answer after Start")

        # The close box hides the window; the program and its server go on in the tray.
        close_window(self.folder.env["DISPLAY"], int(window))
        wait_until(lambda: self.visible_window() is None, 30, "the close box did not hide the window")
        self.assertIsNone(program.poll())
        self.assertIn("desktop site", page(self.folder.http_port, "/desktop.html") or "")

        # A second start shows the first program's window and ends.
        second = self.folder.desktop()
        self.assertEqual(second.wait(timeout=60), 0)
        wait_until(self.visible_window, 30, "the second start did not show the first window")
        self.assertIsNone(program.poll())
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=60), 0)

    def test_an_invalid_field_is_drawn_red_until_it_is_right(self):
        program = self.folder.desktop()
        wait_until(self.visible_window, 60, "the main dialog never showed")
        window = self.visible_window()
        size = self.screenshot(window)[1:]
        host = (7, 18, 102, 14)
        inside = (12, 21, 92, 8)  # the host field within its frame
        self.click(window, size, host)
        self.xdo("key", "ctrl+a", "BackSpace")
        self.click(window, size, (7, 104, 50, 14))  # Start
        box = self.xdo("search", "--sync", "--onlyvisible", "--name", "^Information$").split()[0]
        self.xdo("windowfocus", "--sync", box, "key", "Return")
        wait_until(lambda: self.visible_window("^Information$") is None, 30,
                   "the message box stayed")
        # The theme fades a field's background from one colour to the next: the field is
        # looked at until it shows the colour or the deadline passes.
        red, green, blue = self.settled_colour(
            window, size, inside, lambda r, g, b: r > 0.9 and max(g, b) < 0.1)
        self.assertGreater(red, 0.9)
        self.assertLess(max(green, blue), 0.1)
        self.assertIsNone(page(self.folder.http_port, "/desktop.html"))

        # Filled in, the field is valid again: white, and Start starts.
        self.click(window, size, host)
        self.xdo("type", "--delay", "20", "127.0.0.1")
        self.click(window, size, (7, 104, 50, 14))
        wait_until(lambda: page(self.folder.http_port, "/desktop.html"), 60,
                   "the server did not answer after Start")
        colour = self.settled_colour(window, size, (70, 21, 34, 8), lambda *c: min(c) > 0.9)
        self.assertGreater(min(colour), 0.9)
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=60), 0)

    def test_the_tray_menu_opens_on_a_right_click_and_its_items_work(self):
        # The desktop's opener of addresses, as the program finds it: it notes what it opens.
        opened = os.path.join(self.folder.root, "opened.txt")
        bin_dir = os.path.join(self.folder.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as script:
            script.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.folder.env["PATH"] = bin_dir + os.pathsep + self.folder.env.get("PATH", "")

        program = self.folder.desktop()
        wait_until(self.visible_window, 60, "the main dialog never showed")
        wait_until(self.has_tray_icon, 60, "the tray icon never showed")
        close_window(self.folder.env["DISPLAY"], int(self.visible_window()))
        wait_until(lambda: self.visible_window() is None, 30, "the close box did not hide the window")

        def choose(*keys):
            """Right-clicks the tray icon and picks a menu item with the keys."""
            x, y, width, height = self.tray_geometry()
            self.xdo("mousemove", str(x + width - height // 2), str(y + height // 2),
                     "click", "3")
            wait_until(self.menu_open, 30, "the right click opened no menu")
            self.xdo("key", "--delay", "100", *keys)
            wait_until(lambda: not self.menu_open(), 30, "the menu stayed open")

        def opened_addresses():
            try:
                with open(opened) as f:
                    return f.read().split()
            except FileNotFoundError:
                return []

        choose("Down", "Return")  # Basic Configuration
        wait_until(self.visible_window, 30, "Basic Configuration did not show the window")
        choose("Down", "Down", "Return")  # /cvadmin/ Panel
        panel = "http://127.0.0.1:%d/cvadmin/" % self.folder.http_port
        wait_until(lambda: panel in opened_addresses(), 30, "the panel was not opened")
        choose("Down", "Down", "Down", "Return")  # Website of Corvane (after a separator)
        wait_until(lambda: len(opened_addresses()) == 2, 30, "the website was not opened")
        self.assertTrue(opened_addresses()[1].startswith("https://"), opened_addresses())
        choose("Up", "Return")  # Exit Corvane, the last item
        output = program.communicate(timeout=60)[0].decode("utf-8", "replace")
        self.assertEqual(program.returncode, 0, output)
        self.assertNotIn("no trigger event", output)
        wait_until(lambda: not self.has_tray_icon(), 30, "the tray icon stayed")
        self.assertIn("openURL=", self.folder.read("cfg/init.txt"))


if __name__ == "__main__":
    unittest.main()
