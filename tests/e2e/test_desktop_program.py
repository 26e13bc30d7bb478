"""The desktop program corvane, headless: the single-instance rules, an automatic start that
waits for its port, and the end of the desktop session (SIGTERM, SIGHUP, SIGINT), which stops
the server, saves the settings and ends the program with 0; the embedded PHP's own log messages
never reach its output. The helpers here serve test_desktop_under_x too."""

import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.request

from corvane_e2e import ProgramFolder, install_php_pages, wait_until

TITLE = "Corvane with PHP 5.4.3"
# The manager's wait before it tries a busy port again (Corvane::START_RETRY_WAIT_MS).
RETRY_WAIT = 15


def page(port, path="/"):
    """The body of path on 127.0.0.1:port, or None when nothing answers."""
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


class Headless(unittest.TestCase):
    def setUp(self):
        self.folder = DesktopFolder()
        self.addCleanup(self.folder.close)
        self.env = dict(self.folder.env, ZU_GUI="headless")
        self.env.pop("DISPLAY", None)

    def site_answers(self):
        return "desktop site" in (page(self.folder.http_port, "/desktop.html") or "")

    def test_a_second_desktop_program_ends_and_a_console_program_blocks_one(self):
        first = self.folder.desktop(env=self.env)
        lock = os.path.join(self.folder.runtime, "corvane.lock")
        wait_until(lambda: os.path.exists(lock + ".sock"), 30, "the first program never listened")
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
        wait_until(self.site_answers, 30, "the console program did not serve")
        blocked = self.folder.desktop(env=self.env)
        output = blocked.communicate(timeout=30)[0].decode("utf-8", "replace")
        self.assertEqual(blocked.returncode, 0)
        self.assertIn("Corvane is still running.", output)
        console.terminate()
        console.wait(timeout=30)

    def test_an_automatic_start_waits_for_a_port_that_is_taken(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", self.folder.http_port))
        holder.listen(1)
        program = self.folder.desktop("-autostart", env=self.env)
        # The first attempt fails; after the wait the error is logged and the start tried again.
        self.folder.wait_for_log("Webserver starting ...", timeout=RETRY_WAIT + 60, count=2)
        self.assertIn("Cannot bind to 127.0.0.1:%d" % self.folder.http_port,
                      self.folder.read("log/error.log"))
        self.assertNotIn("Finished with errors", self.folder.status_log())
        self.assertIsNone(program.poll())
        holder.close()
        wait_until(self.site_answers, 2 * RETRY_WAIT + 60, "the server never started")
        self.folder.wait_for_log(TITLE + " running ...", timeout=30)
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=60), 0)

    def test_the_end_of_the_session_stops_the_server_saves_and_ends_with_0(self):
        install_php_pages(self.folder, "PHPBuildIn")
        # An empty error_log leaves the engine's messages to the program (not log/php_error.log).
        self.folder.write("cfg/php.ini", self.folder.read("cfg/php.ini") + "error_log=\n")
        self.folder.write("htdocs/note.php", "<?php error_log('engine note 42'); echo 'ok';\n")
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=number.name):
                self.folder.write("cfg/init.txt",
                                  "httpHost=127.0.0.1\r\nhttpPort=%d\r\nnoHTTPS=true\r\n"
                                  "docPath=htdocs\r\nautoFinish=5\r\n" % self.folder.http_port)
                stopped = self.folder.status_log().count("Webserver stopped")
                program = self.folder.desktop("-autostart", env=self.env)
                wait_until(self.site_answers, 60, "the server did not start")
                self.assertEqual(page(self.folder.http_port, "/note.php"), "ok")
                program.send_signal(number)
                output = program.communicate(timeout=60)[0].decode("utf-8", "replace")
                self.assertEqual(program.returncode, 0, output)
                self.assertEqual(self.folder.status_log().count("Webserver stopped"), stopped + 1)
                self.assertIsNone(page(self.folder.http_port, "/desktop.html"))
                # Saved in the desktop program's own keys: the console's are gone.
                saved = self.folder.read("cfg/init.txt")
                self.assertIn("httpPort=%d\r\n" % self.folder.http_port, saved)
                self.assertIn("openURL=\r\n", saved)
                self.assertNotIn("autoFinish", saved)
                # The engine's own log messages go nowhere in the desktop program.
                self.assertNotIn("engine note 42", output)


if __name__ == "__main__":
    unittest.main()
