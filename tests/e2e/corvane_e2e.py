"""Helpers for end-to-end tests that run the real corvane_cmd.

Every test works in a temporary copy of the program folder (the executable, libzulib2.so and the
shipped files), configured for loopback hosts on free ports, and removes it afterwards. The
program folder is taken from the environment variable CORVANE_PROGRAM_DIR.
"""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

PROGRAM_DIR = os.environ.get("CORVANE_PROGRAM_DIR", "")
CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")

# "<Day> <Mon> <dd> <hh:mm:ss> <yyyy>: " in front of every log line.
TIME = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_keys(text, **values):
    """text (a key=value file) with the given keys set."""
    for key, value in values.items():
        text, count = re.subn(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), text)
        if count == 0:
            text += "%s=%s\n" % (key, value)
    return text


def client_context():
    """A TLS client context that accepts any certificate of the server."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Reply:
    """A response read from a raw connection: status, headers by lower-case name, body."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower(), "")


class RawConnection:
    """A connection (plain or TLS) that sends raw bytes and reads responses framed by
    Content-Length. Bodies are read into a buffer of their length, so large ones cost no copies;
    they come back as text, or as bytes when text is False."""

    def __init__(self, port, tls=False, timeout=10, text=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            self.sock = client_context().wrap_socket(self.sock)
        self.text = text
        self.pending = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def reply(self):
        data = self.pending
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed before the header block ended: %r" % data)
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        body = bytearray(length)
        view = memoryview(body)
        got = min(len(rest), length)
        view[:got] = rest[:got]
        self.pending = rest[got:]
        while got < length:
            n = self.sock.recv_into(view[got:])
            if n == 0:
                raise EOFError("connection closed after %d of %d body bytes" % (got, length))
            got += n
        return Reply(status, headers, body.decode("utf-8", "replace") if self.text else body)

    def closed_by_server(self):
        """True when the server has closed the connection and nothing more was unread."""
        try:
            return self.pending == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class ProgramFolder:
    """A temporary copy of the program folder and the runs of corvane_cmd in it."""

    def __init__(self):
        if not os.path.isfile(os.path.join(PROGRAM_DIR, "corvane_cmd")):
            raise unittest.SkipTest("CORVANE_PROGRAM_DIR does not hold corvane_cmd")
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.dir = os.path.join(self.root, "corvane")
        shutil.copytree(PROGRAM_DIR, self.dir, symlinks=True)
        for name in ("log/status.log", "log/error.log", "log/current_status.log", "stop",
                     "restart"):
            self.remove(name)
        self.http_port = free_port()
        self.https_port = free_port()
        self.write("cfg/init.txt",
                   "httpHost=127.0.0.1\nhttpPort=%d\nhttpsHost=127.0.0.1\nhttpsPort=%d\n"
                   "docPath=htdocs\n" % (self.http_port, self.https_port))
        self.processes = []
        self.outputs = 0

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- files of the folder -----------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        with open(self.path(name), "w", newline="") as f:
            f.write(content)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def exists(self, name):
        return os.path.exists(self.path(name))

    def remove(self, name):
        try:
            os.remove(self.path(name))
        except FileNotFoundError:
            pass

    def status_log(self):
        return self.read("log/status.log")

    # --- runs --------------------------------------------------------------------------------

    def run(self, *args, timeout=30, input=None, env=None):
        """Runs corvane_cmd to its end with input (bytes) on its standard input; returns
        (exit code, stdout, stderr) as bytes."""
        stdin = subprocess.DEVNULL if input is None else None
        result = subprocess.run([self.path("corvane_cmd")] + list(args), cwd=self.root,
                                stdin=stdin, input=input, capture_output=True, timeout=timeout,
                                env=env)
        return result.returncode, result.stdout, result.stderr

    def start(self, *args, env=None):
        """Starts corvane_cmd from another folder (it changes to its own); stdout to a file.
        env replaces the environment it gets."""
        self.outputs += 1
        out = open(os.path.join(self.root, "stdout%d.txt" % self.outputs), "wb")
        process = subprocess.Popen([self.path("corvane_cmd")] + list(args), cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   env=env)
        out.close()
        process.output_file = os.path.join(self.root, "stdout%d.txt" % self.outputs)
        self.processes.append(process)
        return process

    @staticmethod
    def output(process):
        with open(process.output_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, timeout=10, count=1):
        """Waits until log/status.log holds text count times; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.status_log()
            if log.count(text) >= count:
                return log
            if time.monotonic() > deadline:
                raise AssertionError("%r not logged %d time(s) within %ss; log:\n%s"
                                     % (text, count, timeout, log))
            time.sleep(0.05)

    @staticmethod
    def wait_for_exit(process, timeout=15):
        return process.wait(timeout=timeout)


def log_lines(text):
    """The lines of a log, each with its CR LF checked and removed."""
    assert text.endswith("\r\n") or text == "", repr(text[-20:])
    return text.split("\r\n")[:-1] if text else []


def message_of(line):
    """The message of a log line whose time prefix is checked."""
    match = re.match(TIME + "(.*)$", line)
    assert match, "not a log line: %r" % line
    return match.group(1)


class ProgramTestCase(unittest.TestCase):
    """A test with a fresh program folder in self.folder."""

    def setUp(self):
        self.folder = ProgramFolder()
        self.addCleanup(self.folder.close)

    def messages(self, name="log/status.log"):
        return [message_of(line) for line in log_lines(self.folder.read(name))]

    def manager_messages(self, name="log/status.log"):
        """The messages without the listeners' own start, bind and stop lines."""
        return [m for m in self.messages(name) if not LISTENER_LINE.match(m)]

    def curl(self, *args):
        """curl's output for the arguments (silent, errors shown); skips the test without curl."""
        if CURL is None:
            self.skipTest("curl is not installed")
        result = subprocess.run([CURL, "-s", "-S", "--max-time", "20"] + list(args),
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode("utf-8", "replace")

    def hash_of(self, password):
        """A SHA-512 crypt hash of password (fixed salt) by openssl; skips the test without it."""
        if OPENSSL is None:
            self.skipTest("openssl is not installed")
        return subprocess.run([OPENSSL, "passwd", "-6", "-salt", "e2esalt", password],
                              capture_output=True, check=True).stdout.decode().strip()


LISTENER_LINE = re.compile(r"(Start )?HTTPS?-Server|Listening on ")

__all__ = ["ProgramFolder", "ProgramTestCase", "RawConnection", "Reply", "client_context", "free_port", "log_lines",
           "message_of", "set_keys", "TIME", "signal"]
