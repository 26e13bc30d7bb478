"""The desktop program corvane under a virtual X server: it starts with its main dialog, Start is
clicked and the server answers, closing the window leaves it running in the tray, a second start
shows the first program's window and ends, and a console program keeps a desktop program from
starting. Without a display it runs headless: the single-instance rules hold there too."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

from corvane_e2e import ProgramFolder, end_process

HAVE_X = all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import", "trayer"))
TITLE = "Corvane with PHP 5.4.3"


def wait_until(condition, timeout=30, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    return condition()


def fetch(port, path="/"):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=3) as reply:
            return reply.read().decode("utf-8", "replace")
    except OSError:
        return None


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display_name, window):
    """Sends WM_DELETE_WINDOW to window, as a window manager's close box does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    event = _Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class DesktopFolder(ProgramFolder):
    def __init__(self):
        super().__init__()
        if not os.path.isfile(self.path("corvane")):
            self.close()
            raise unittest.SkipTest("the program folder does not hold corvane")
        self.write("cfg/init.txt",
                   "httpHost=127.0.0.1\r\nhttpPort=%d\r\nnoHTTPS=true\r\ndocPath=htdocs\r\n"
                   % self.http_port)
        self.write("htdocs/desktop.html", "desktop site\n")
        self.runtime = tempfile.mkdtemp(prefix="corvane-run-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"), NO_AT_BRIDGE="1")
        # GTK and GLib keep caches for the whole process: the leak checker skips them.
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                            "gtk-leaks.supp")
        self.env["LSAN_OPTIONS"] = "suppressions=" + os.path.abspath(supp)

    def desktop(self, *args, env=None):
        process = subprocess.Popen([self.path("corvane")] + list(args), cwd=self.dir,
                                   env=env or self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def close(self):
        super().close()
        for process in self.processes:
            if process.stdout:
                process.stdout.close()
        if getattr(self, "runtime", None):
            shutil.rmtree(self.runtime, ignore_errors=True)


class HeadlessSingleInstance(unittest.TestCase):
    def setUp(self):
        self.folder = DesktopFolder()
        self.addCleanup(self.folder.close)
        self.env = dict(self.folder.env, ZU_GUI="headless")
        self.env.pop("DISPLAY", None)

    def test_a_second_desktop_program_ends_and_a_console_program_blocks_one(self):
        first = self.folder.desktop(env=self.env)
        lock = os.path.join(self.folder.runtime, "corvane.lock")
        self.assertTrue(wait_until(lambda: os.path.exists(lock + ".sock"), 30),
                        "the first program never listened")
        second = self.folder.desktop(env=self.env)
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertIsNone(first.poll(), "the first program must keep running")
        first.kill()
        first.wait(timeout=30)

        # A console program counts as an instance: the desktop program shows why and ends.
        console = subprocess.Popen([self.folder.path("corvane_cmd")], cwd=self.folder.dir,
                                   env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.folder.processes.append(console)
        self.assertTrue(wait_until(lambda: fetch(self.folder.http_port, "/desktop.html"), 30))
        blocked = self.folder.desktop(env=self.env)
        output = blocked.communicate(timeout=30)[0].decode("utf-8", "replace")
        self.assertEqual(blocked.returncode, 0)
        self.assertIn("Corvane is still running.", output)
        console.terminate()
        console.wait(timeout=30)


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
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right"],
                                     env=self.folder.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, self.tray)
        self.xdo("search", "--sync", "--onlyvisible", "--class", "trayer")


    def xdo(self, *args, timeout=30):
        return subprocess.run(["xdotool"] + list(args), env=self.folder.env, check=True,
                              timeout=timeout, capture_output=True, text=True).stdout

    def visible_window(self):
        try:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                                   env=self.folder.env, capture_output=True, text=True,
                                   timeout=10).stdout.split()
        except subprocess.TimeoutExpired:
            return None
        return found[0] if found else None

    def test_start_from_the_dialog_and_keep_running_in_the_tray(self):
        program = self.folder.desktop()
        window = wait_until(self.visible_window, 60)
        self.assertTrue(window, "the main dialog never showed")

        # A screenshot of the dialog: its window holds the dialog's light face and dark text.
        shot = os.path.join(self.folder.root, "dialog.png")
        subprocess.run(["import", "-window", window, shot], env=self.folder.env, check=True,
                       timeout=30)
        geometry = subprocess.run(["identify", "-format", "%w %h", shot], check=True,
                                  capture_output=True, text=True, timeout=30).stdout.split()
        width, height = int(geometry[0]), int(geometry[1])
        self.assertGreater(width, 300)
        self.assertGreater(height, 150)
        # Every control's area (dialog units of the 262 x 126 dialog) holds more than one colour:
        # its frame, text or tick.
        controls = {"host": (7, 18, 102, 14), "HTTP port": (115, 18, 40, 14),
                    "No HTTPS": (210, 20, 47, 10), "document path": (7, 50, 215, 14),
                    "...": (225, 50, 30, 14), "autostart": (8, 73, 206, 10),
                    "Start": (7, 104, 50, 14), "Stop": (62, 104, 50, 14)}
        for name, (left, top, w, h) in controls.items():
            crop = "%dx%d+%d+%d" % (width * w // 262, height * h // 126, width * left // 262,
                                    height * top // 126)
            colours = subprocess.run(["convert", shot, "-crop", crop, "+repage", "-format", "%k",
                                      "info:"], check=True, capture_output=True, text=True,
                                     timeout=30).stdout
            self.assertGreater(int(colours), 1, "nothing drawn for " + name)
        # The empty area below the check box shows the dialog's face only.
        blank = "%dx%d+%d+%d" % (width * 40 // 262, height * 4 // 126, width * 150 // 262,
                                 height * 98 // 126)
        colours = subprocess.run(["convert", shot, "-crop", blank, "+repage", "-format", "%k",
                                  "info:"], check=True, capture_output=True, text=True,
                                 timeout=30).stdout
        self.assertEqual(int(colours), 1)

        # The Start button sits at 7,104 (50 x 14) in dialog units of a 262 x 126 dialog.
        x = int(width * (7 + 25) / 262)
        y = int(height * (104 + 7) / 126)
        self.xdo("mousemove", "--window", window, str(x), str(y), "click", "1")
        self.assertTrue(wait_until(lambda: fetch(self.folder.http_port, "/desktop.html"), 60),
                        "the server did not answer after Start")

        # The close box hides the window; the program and its server go on in the tray.
        close_window(self.folder.env["DISPLAY"], int(window))
        self.assertTrue(wait_until(lambda: self.visible_window() is None, 30),
                        "the close box did not hide the window")
        self.assertIsNone(program.poll())
        self.assertIn("desktop site", fetch(self.folder.http_port, "/desktop.html") or "")

        # A second start shows the first program's window and ends.
        second = self.folder.desktop()
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertTrue(wait_until(self.visible_window, 30))
        self.assertIsNone(program.poll())
        program.terminate()
        program.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
