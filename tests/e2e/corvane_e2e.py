"""Helpers for end-to-end tests that run the real corvane_cmd.

Every test works in a temporary copy of the program folder (the executable, libzulib2.so and the
shipped files), configured for loopback hosts on free ports, and removes it afterwards. The
program folder is taken from the environment variable CORVANE_PROGRAM_DIR.
"""

import fcntl
import os
import random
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


# Ports handed out by free_port, each with its lock file, held while this process runs.
PORT_LOCKS = os.path.join(os.environ.get("TMPDIR") or "/tmp", "corvane-test-ports")
_reserved_ports = {}


def _ports_for_tests():
    """The port ranges free_port picks from: those the kernel never gives an outgoing
    connection, so that no client of a test running beside takes a port between its choice and
    the server's bind. Empty when the ephemeral range leaves too little room."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return [(first, last) for first, last in ((10000, low - 1), (high + 1, 65535))
            if last - first >= 1000]


def _bindable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def free_port(hosts=("127.0.0.1",)):
    """A TCP port that nothing uses on any of hosts at the moment, outside the range of ports
    the kernel hands to outgoing connections, and reserved against the other test processes of
    this run by a lock file held while this process runs."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    ranges = _ports_for_tests()
    for _ in range(500):
        if ranges:
            first, last = random.choice(ranges)
            port = random.randint(first, last)
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind((hosts[0], 0))
                port = s.getsockname()[1]
        if port in _reserved_ports:
            continue
        lock = open(os.path.join(PORT_LOCKS, str(port)), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if all(_bindable(host, port) for host in hosts):
            _reserved_ports[port] = lock
            return port
        lock.close()
    raise AssertionError("no free port found on %s" % ", ".join(hosts))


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
                raise AssertionError("%r not logged %d time(s) within %ss; log:\n%s\nerror log:\n%s"
                                     % (text, count, timeout, log, self.read("log/error.log")))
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


# --- PHP pages: one table for every PHP road ("PHPFCGI", "PHPBuildIn", outside FastCGI) -------

PHP_PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "php")

# The php.ini the table expects: errors logged, never shown; loop.php's time limit; room for
# the 5 MiB upload.
PHP_INI = ("display_errors=Off\nlog_errors=On\nmax_execution_time=2\n"
           "upload_max_filesize=16M\npost_max_size=32M\noutput_buffering=0\n")


def install_php_pages(folder, handler):
    """Copies the pages of tests/e2e/php into the folder's htdocs, names handler for ".php" in
    cfg/cgi.txt and writes the table's cfg/php.ini."""
    for name in os.listdir(PHP_PAGE_DIR):
        if name.endswith(".php"):
            shutil.copy(os.path.join(PHP_PAGE_DIR, name), folder.path("htdocs/" + name))
    folder.write("cfg/cgi.txt", ".php;%s\n" % handler)
    folder.write("cfg/php.ini", PHP_INI)


def end_process(process, timeout=10):
    """Ends a helper process: SIGTERM, then SIGKILL when it has not ended within timeout seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def group_members(pgid):
    """The process ids of the living (not ended) processes of process group pgid."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            members.append(int(name))
    return members


def end_process_group(process, timeout=10):
    """Ends a helper process started with start_new_session=True and every process it started
    in its group (which outlive it otherwise): SIGTERM to the group, SIGKILL to what is left after
    timeout seconds; waits until none of them runs."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            process.poll()
            if process.returncode is not None and not group_members(process.pid):
                return
            time.sleep(0.05)
    process.wait(timeout)
    wait_until(lambda: not group_members(process.pid), timeout,
               "processes of group %d still run" % process.pid)


class Answer:
    def __init__(self, status, headers, body, complete):
        self.status = status
        self.headers = headers      # (name lower-cased, value) in order
        self.body = body
        self.complete = complete    # the body's framing ended properly
        self.framed = False         # its end is told by its framing, not by the close

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[0] if values else None


def parse(data):
    """A whole HTTP/1.1 answer: chunked or Content-Length framing, or up to the close."""
    return next_answer(data)[0]


def next_answer(data):
    """The first answer in data and the bytes after it (answers sent back to back). A 204 or
    304 answer has no body (RFC 9110 sections 15.3.5 and 15.4.5)."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return Answer(0, [], b"", False), b""
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    answer = Answer(int(lines[0].split(" ")[1]), headers, b"", True)
    answer.framed = True
    if answer.status in (204, 304):
        pass
    elif answer.header("transfer-encoding") == "chunked":
        body = b""
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep or not size_line:
                answer.complete = False
                break
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                rest = rest.partition(b"\r\n")[2]
                break
            if len(rest) < size + 2:
                body += rest[:size]
                answer.complete = False
                rest = b""
                break
            body += rest[:size]
            rest = rest[size + 2:]
        answer.body = body
    elif answer.header("content-length") is not None:
        length = int(answer.header("content-length"))
        answer.body = rest[:length]
        answer.complete = len(rest) >= length
        rest = rest[length:]
    else:
        answer.framed = False
        answer.body = rest
        rest = b""
    return answer, rest


def read_answer(sock, pending=b""):
    """The next answer on a connection and the bytes after it: read until its framing ends, or
    until the server closes the connection (then complete tells whether the framing ended)."""
    data = pending
    while True:
        answer, rest = next_answer(data)
        if answer.framed and answer.complete:
            return answer, rest
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return next_answer(data)
        data += chunk


def recv_all(sock):
    """Everything sock receives until the peer closes it."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def raw_exchange(port, request, timeout=30):
    """Sends request bytes on a new connection and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return recv_all(s)


def wait_until(condition, timeout, message):
    """Polls condition until it holds; AssertionError with message after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.05)


class NormalClientProbe:
    """A normal client's request timed while other clients attack the server, bounded relative
    to the same request on this machine in the same run, taken before the attack: a busy machine
    (a sanitized build beside other tests) slows both alike, while a server that lets the attack
    hold its workers or event loops keeps the normal client waiting for the attack's own
    time-outs and drips, seconds past the bound.

    request: a callable that makes one request, checks its answer and returns its seconds. The
    bound is FLOOR_S on a machine that answers fast, else MEDIAN_FACTOR times the baseline's
    median or SLOWEST_FACTOR times its slowest request, whichever is larger, never above CAP_S.
    No answer may take CAP_S, shorter than every hold of the attacks (their time-outs and drips);
    an answer over the bound is a hiccup of the machine only when the next request, asked at
    once, is within it (a held worker or event loop keeps both waiting)."""

    FLOOR_S = 1.0
    MEDIAN_FACTOR = 10
    SLOWEST_FACTOR = 4
    CAP_S = 4.0
    BASELINE_RUNS = 6

    def __init__(self, request):
        self.request = request
        self.baseline = sorted(request() for _ in range(self.BASELINE_RUNS))
        median = self.baseline[len(self.baseline) // 2]
        self.limit = min(self.CAP_S, max(self.FLOOR_S, self.MEDIAN_FACTOR * median,
                                         self.SLOWEST_FACTOR * self.baseline[-1]))

    def check(self, test, what):
        """One request, answered within the bound (a failure of test otherwise); its seconds."""
        took = self.request()
        baseline = ", ".join("%.3f" % t for t in self.baseline)
        test.assertLess(took, self.CAP_S, "%s took %.3f s (baseline %s)" % (what, took, baseline))
        if took >= self.limit:
            again = self.request()
            test.assertLess(again, self.limit, "%s took %.3f s, then %.3f s (baseline %s)"
                            % (what, took, again, baseline))
        return took

    def every_second(self, test, count):
        """count checks, one a second."""
        for second in range(count):
            began = time.monotonic()
            self.check(test, "probe %d" % second)
            time.sleep(max(0, 1 - (time.monotonic() - began)))


def fetch(url, *args, timeout=60):
    """One request through curl: (status, [(lower-case name, value)], body bytes)."""
    if CURL is None:
        raise unittest.SkipTest("curl is not installed")
    result = subprocess.run([CURL, "-s", "-S", "-i", "--max-time", str(timeout)] + list(args)
                            + [url], capture_output=True, timeout=timeout + 10)
    if result.returncode != 0:
        raise AssertionError("curl %s: %s" % (url, result.stderr.decode("utf-8", "replace")))
    data = result.stdout
    while True:
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        if status != 100:
            break
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, data


def header_values(headers, name):
    return [value for key, value in headers if key == name]


class PhpPageChecks:
    """Mixin for a ProgramTestCase: runs the table of PHP pages against a server whose document
    root holds them (install_php_pages)."""

    def check_php_pages(self, base, skip=()):
        """Every case of the table against base ("http://127.0.0.1:<port>"), each a subTest;
        names in skip are left out."""
        import hashlib
        import json
        cases = {
            "get_with_query": self._php_get,
            "post_form": self._php_post,
            "upload_5_mib": self._php_upload,
            "cookies": self._php_cookies,
            "header": self._php_header,
            "http_response_code": self._php_code,
            "redirect": self._php_redirect,
            "stream_10_mib": self._php_stream,
            "fatal_error": self._php_fatal,
            "endless_loop": self._php_loop,
            "login_user": self._php_login,
        }
        self._hashlib = hashlib
        self._json = json
        for name, check in cases.items():
            if name in skip:
                continue
            with self.subTest(php_page=name):
                check(base)

    def check_error_log(self, base, log_path, mark, host="127.0.0.1"):
        """Requests errors.php with mark for host; waits until the file log_path holds the
        script's own line and its warning."""
        status, _, body = fetch(base + "/errors.php?n=" + mark, "-H", "Host: " + host)
        self.assertEqual((status, body), (200, b"ok"))

        def logged():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                return False
            return "note %s\n" % mark in text and "Undefined variable $never_set" in text
        wait_until(logged, 10, "%s does not hold the errors of %s" % (log_path, mark))

    def _php_get(self, base):
        status, _, body = fetch(base + "/query.php?a=1&b=x%20y&list[]=p&list[]=q")
        self.assertEqual(status, 200)
        self.assertEqual(self._json.loads(body), {
            "method": "GET", "script": "/query.php",
            "get": {"a": "1", "b": "x y", "list": ["p", "q"]}})

    def _php_post(self, base):
        status, _, body = fetch(base + "/form.php", "--data", "name=Ann+Lee&city=Z%C3%BCrich")
        self.assertEqual(status, 200)
        self.assertEqual(self._json.loads(body),
                         {"method": "POST", "post": {"name": "Ann Lee", "city": "Z\u00fcrich"}})

    def _php_upload(self, base):
        data = os.urandom(5 * 1024 * 1024)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(data)
            f.flush()
            status, _, body = fetch(base + "/upload.php", "-F",
                                    "upload=@%s;filename=big.bin" % f.name)
        self.assertEqual(status, 200)
        self.assertEqual(self._json.loads(body), {
            "name": "big.bin", "size": len(data), "error": 0,
            "md5": self._hashlib.md5(data).hexdigest()})

    def _php_cookies(self, base):
        status, headers, body = fetch(base + "/cookies.php", "-b", "c1=v1; c2=v 2")
        self.assertEqual(status, 200)
        self.assertEqual(self._json.loads(body), {"c1": "v1", "c2": "v 2"})
        cookies = header_values(headers, "set-cookie")
        self.assertEqual(len(cookies), 2, headers)
        self.assertTrue(cookies[0].startswith("first=one"), cookies)
        self.assertTrue(cookies[1].startswith("second=two; path=/; HttpOnly"), cookies)

    def _php_header(self, base):
        status, headers, body = fetch(base + "/headers.php")
        self.assertEqual(status, 200)
        self.assertEqual(header_values(headers, "x-custom"), ["from-php"])
        self.assertEqual(header_values(headers, "content-type"), ["text/plain; charset=utf-8"])
        self.assertEqual(header_values(headers, "cache-control"), ["no-store"])
        self.assertEqual(body, b"headers set\n")

    def _php_code(self, base):
        status, _, body = fetch(base + "/created.php")
        self.assertEqual((status, body), (201, b"created"))

    def _php_redirect(self, base):
        status, headers, _ = fetch(base + "/redirect.php")
        self.assertEqual(status, 302)
        location = header_values(headers, "location")
        self.assertEqual(location, ["/query.php?from=redirect"])
        status, _, body = fetch(base + location[0])
        self.assertEqual(self._json.loads(body)["get"], {"from": "redirect"})

    def _php_stream(self, base):
        status, _, body = fetch(base + "/stream.php")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 10 * 1024 * 1024)
        self.assertEqual(body, b"0123456789abcdef" * (4096 * 160))

    def _php_fatal(self, base):
        status, _, body = fetch(base + "/fatal.php")
        self.assertEqual(status, 500)
        self.assertNotIn(b"no_such_function", body)

    def _php_login(self, base):
        # After a .htaccess login the script knows the user (REMOTE_USER, AUTH_TYPE).
        self.folder.write("cfg/members.txt", "pat:%s\n" % self.hash_of("pat pw"))
        self.folder.write("htdocs/members/.htaccess",
                          'AuthType Basic\nAuthName "Members"\nAuthUserFile %s\n'
                          "Require valid-user\n" % self.folder.path("cfg/members.txt"))
        self.folder.write("htdocs/members/whoami.php",
                          "<?php echo json_encode([$_SERVER['REMOTE_USER'] ?? null, "
                          "$_SERVER['AUTH_TYPE'] ?? null]);")
        status, _, body = fetch(base + "/members/whoami.php", "-u", "pat:pat pw")
        self.assertEqual((status, self._json.loads(body)), (200, ["pat", "Basic"]))
        status, _, _ = fetch(base + "/members/whoami.php")
        self.assertEqual(status, 401)

    def _php_loop(self, base):
        started = time.monotonic()
        status, _, _ = fetch(base + "/loop.php")
        self.assertEqual(status, 500)
        self.assertLess(time.monotonic() - started, 30)


LISTENER_LINE = re.compile(r"(Start )?HTTPS?-Server|Listening on ")

__all__ = ["PhpPageChecks", "install_php_pages", "fetch", "header_values", "PHP_INI", "wait_until",
           "ProgramFolder", "ProgramTestCase", "RawConnection", "Reply", "client_context", "free_port", "log_lines",
           "message_of", "set_keys", "TIME", "signal"]
