"""corvane_cmd facing scripts that fail: an outside FastCGI responder that breaks its answers
on purpose (cut in the middle of the body, closed without END_REQUEST, closed inside a record,
an interim Status, a 204 or 304 with a body, a header block of 10 MB, silence), php-cgi processes
of the pool that die mid-answer, and CGI programs that do the same. A client never takes a cut or
broken answer for a complete one, error.log names the script, and a kept connection stays
usable. PHP scripts of the pool run to their end even when they stay silent longer than
fcgi_gateway_timeout, and also after their client left."""

import os
import shutil
import socket
import stat
import struct
import sys
import threading
import time
import unittest
from urllib.parse import parse_qs

from corvane_e2e import (ProgramTestCase, install_php_pages, read_answer, set_keys, wait_until)

PHP_CGI = shutil.which("php-cgi")

STDOUT, STDERR, END_REQUEST, PARAMS, STDIN = 6, 7, 3, 4, 5
CUT_BODY = 300000    # more than the server gathers before the header goes out (256 KiB)


def record(kind, content=b"", declared=None):
    """A FastCGI record of request 1; declared: the content length announced instead."""
    length = len(content) if declared is None else declared
    return struct.pack(">BBHHBB", 1, kind, 1, length, 0, 0) + content


def stdout(data):
    return b"".join(record(STDOUT, data[i:i + 65535]) for i in range(0, len(data), 65535))


END = record(STDOUT) + record(END_REQUEST, b"\0" * 8)


def read_request(conn):
    """The params of one request, read up to its empty STDIN record; None when it closed."""
    data = b""
    params = b""
    while True:
        while len(data) >= 8:
            _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", data[:8])
            if len(data) < 8 + length + padding:
                break
            content = data[8:8 + length]
            data = data[8 + length + padding:]
            if kind == PARAMS:
                params += content
            elif kind == STDIN and length == 0:
                return decode_pairs(params)
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk


def decode_pairs(data):
    pairs = {}
    at = 0

    def length():
        nonlocal at
        if data[at] < 128:
            at += 1
            return data[at - 1]
        at += 4
        return struct.unpack(">I", data[at - 4:at])[0] & 0x7FFFFFFF

    while at < len(data):
        name_length = length()
        value_length = length()
        name = data[at:at + name_length].decode("latin-1")
        at += name_length
        pairs[name] = data[at:at + value_length].decode("latin-1")
        at += value_length
    return pairs


class BrokenResponder:
    """An outside FastCGI server on a loopback port that answers each request as the query
    string asks (case and framing), the way a broken or hostile responder would."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(10)

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            params = read_request(conn)
            if params is None:
                return
            query = parse_qs(params.get("QUERY_STRING", ""))
            case = query["case"][0]
            length = query["framing"][0] == "length"
            try:
                conn.sendall(self.stream(case, length))
                if case == "silent":
                    conn.recv(1)  # until the server gives up and closes
            except OSError:
                pass

    @staticmethod
    def stream(case, length):
        def head(total, extra=b""):
            framing = b"Content-Length: %d\r\n" % total if length else b""
            return b"Content-Type: text/plain\r\n" + extra + framing + b"\r\n"
        if case == "cut-mid-body":
            return stdout(head(2 * CUT_BODY) + b"x" * CUT_BODY)
        if case == "no-end-request":
            return stdout(head(5) + b"whole")
        if case == "truncated-record":
            return stdout(head(1000)) + record(STDOUT, b"y" * 500, declared=1000)
        if case in ("status-100", "status-204", "status-304"):
            status = b"Status: %s\r\n" % case[len("status-"):].encode()
            return stdout(head(4, status) + b"body") + END
        if case == "huge-header":
            line = b"X-Filler: " + b"f" * 1012 + b"\r\n"
            return stdout(line * 10000 + head(4) + b"body") + END
        if case == "silent":
            return b""
        raise AssertionError("no such case: %s" % case)


class ScriptFaultCase(ProgramTestCase):

    def serve(self, handlers, **speed):
        speed.setdefault("threads", "4")
        speed.setdefault("keep_alive", "true")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        self.folder.write("cfg/cgi.txt", handlers)
        self.process = self.folder.start(env=dict(os.environ, TMPDIR=self.folder.root))
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=60)
        self.addCleanup(s.close)
        return s

    def ask(self, s, target, pending=b"", keep_alive=True):
        """Asks target (on a kept connection unless keep_alive is false): (answer, bytes after
        it)."""
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n"
                  % (target.encode(), b"Connection: keep-alive\r\n" if keep_alive else b""))
        return read_answer(s, pending)

    def page(self, name, text, executable=False):
        self.folder.write("htdocs/" + name, text)
        if executable:
            path = self.folder.path("htdocs/" + name)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def assert_never_whole(self, answer):
        """A cut answer: 502, or a body whose framing did not end (the connection closed)."""
        self.assertFalse(answer.status == 200 and answer.complete,
                         "a cut answer went out as whole: %d, %d bytes"
                         % (answer.status, len(answer.body)))
        self.assertIn(answer.status, (200, 502))

    def assert_logged(self, text):
        wait_until(lambda: text in self.folder.read("log/error.log"), 10,
                   "not in error.log: %r\n%s" % (text, self.folder.read("log/error.log")))


class BrokenResponderTest(ScriptFaultCase):

    def serve_responder(self, timeout):
        """The server with .fcgi files handed to a BrokenResponder; its address."""
        responder = BrokenResponder()
        self.addCleanup(responder.close)
        address = "127.0.0.1:%d" % responder.port
        self.serve(".fcgi;FCGI %s\n" % address, fcgi_gateway_timeout=timeout)
        return address

    def test_broken_answers_are_never_sent_as_whole(self):
        address = self.serve_responder("30000")
        self.page("hello.txt", "hello")
        # case: the answer the client gets, for either framing of the script's answer ("cut":
        # 502 when the header had not gone out yet, else a body whose framing never ends)
        cut = "cut"
        cases = [("cut-mid-body", cut), ("no-end-request", cut), ("truncated-record", cut),
                 ("status-100", 502), ("status-204", 204), ("status-304", 304),
                 ("huge-header", 502)]
        for case, expected in cases:
            for framing in ("length", "chunked"):
                with self.subTest(case=case, framing=framing):
                    name = "%s-%s.fcgi" % (case, framing)
                    self.page(name, "")
                    s = self.connect()
                    answer, rest = self.ask(s, "/%s?case=%s&framing=%s" % (name, case, framing))
                    if expected == cut and case == "no-end-request" and framing == "length":
                        # Its body may have gone out whole by its own length before the
                        # responder closed: then nothing of it is missing.
                        if answer.status == 200 and answer.complete:
                            self.assertEqual(answer.body, b"whole")
                        else:
                            self.assert_never_whole(answer)
                    elif expected == cut:
                        self.assert_never_whole(answer)
                    else:
                        self.assertEqual(answer.status, expected)
                        self.assertTrue(answer.complete)
                    if expected in (204, 304):
                        # No body and no length: the kept connection's next answer follows.
                        self.assertIsNone(answer.header("content-length"))
                        self.assertIsNone(answer.header("transfer-encoding"))
                        self.assertEqual(rest, b"")
                    if expected != cut:
                        after, _ = self.ask(s, "/hello.txt", rest)
                        self.assertEqual((after.status, after.body), (200, b"hello"))
                    if expected not in (204, 304):
                        self.assert_logged("FastCGI script %s at %s: "
                                           % (self.folder.path("htdocs/" + name), address))
        self.assert_logged("Status 100 is no final answer")
        self.assert_logged("header block of more than 262144 bytes")

    def test_a_silent_outside_responder_is_answered_504_and_logged(self):
        address = self.serve_responder("1500")
        self.page("silent.fcgi", "")
        answer, _ = self.ask(self.connect(), "/silent.fcgi?case=silent&framing=chunked")
        self.assertEqual(answer.status, 504)
        self.assertIn(b"Max. 1 Seconds", answer.body)
        self.assert_logged("FastCGI script %s at %s: nothing came for 1500 ms "
                           "(fcgi_gateway_timeout)" % (self.folder.path("htdocs/silent.fcgi"),
                                                       address))


@unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
class PooledScriptTest(ScriptFaultCase):

    def serve_php(self, **speed):
        install_php_pages(self.folder, "PHPFCGI")
        self.serve(".php;PHPFCGI\n", **speed)

    def test_a_process_that_dies_mid_answer_is_never_sent_as_whole(self):
        self.serve_php(fcgi_processes="1")
        self.page("pid.php", "<?php echo getmypid();")
        # A client that does not keep its connection (plain curl) must see the cut too.
        cases = [(framing, length, size, keep_alive)
                 for framing, length in (("length", "header('Content-Length: %d');"
                                          % (2 * CUT_BODY)), ("chunked", ""))
                 for size in (10, CUT_BODY) for keep_alive in (True, False)]
        for framing, length, size, keep_alive in cases:
            with self.subTest(framing=framing, size=size, keep_alive=keep_alive):
                self.page("die.php", "<?php %s echo str_repeat('x', %d); flush();"
                                     " posix_kill(getmypid(), 9); echo 'never';"
                                     % (length, size))
                s = self.connect()
                answer, _ = self.ask(s, "/die.php", keep_alive=keep_alive)
                self.assert_never_whole(answer)
                self.assertNotIn(b"never", answer.body)
                self.assert_logged("FastCGI script %s at " % self.folder.path("htdocs/die.php"))
                # The pool serves on.
                again, _ = self.ask(self.connect(), "/pid.php")
                self.assertEqual(again.status, 200)

    def test_a_script_silent_longer_than_the_gateway_time_out_runs_to_its_end(self):
        self.serve_php(fcgi_processes="1", fcgi_gateway_timeout="1000")
        marks = os.path.join(self.folder.root, "marks")
        os.mkdir(marks)
        self.page("slow.php", "<?php ignore_user_abort(true); sleep(2);"
                              " file_put_contents($_GET['mark'], getmypid()); echo 'done';")
        # The first request starts the process (a worker's exchange), the second runs on the
        # event loop's; neither may cut the script.
        for n in range(2):
            with self.subTest(request=n):
                mark = os.path.join(marks, "ran%d" % n)
                answer, _ = self.ask(self.connect(), "/slow.php?mark=" + mark)
                self.assertEqual((answer.status, answer.body, answer.complete),
                                 (200, b"done", True))
                self.assertTrue(os.path.exists(mark))
        self.assertNotIn("slow.php", self.folder.read("log/error.log"))

    def test_a_script_whose_client_left_runs_to_its_end_and_its_process_serves_on(self):
        self.serve_php(fcgi_processes="1", fcgi_gateway_timeout="1000")
        mark = os.path.join(self.folder.root, "finished")
        self.page("pid.php", "<?php echo getmypid();")
        self.page("work.php", "<?php echo 'started '; flush(); sleep(2);"
                              " file_put_contents($_GET['mark'], getmypid());")
        pid, _ = self.ask(self.connect(), "/pid.php")
        s = self.connect()
        s.sendall(b"GET /work.php?mark=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % mark.encode())
        data = b""
        while b"started" not in data:
            chunk = s.recv(65536)
            self.assertTrue(chunk, data)
            data += chunk
        s.close()
        wait_until(lambda: os.path.exists(mark), 20, "the script never finished")
        with open(mark, "rb") as f:
            self.assertEqual(f.read(), pid.body)
        # The same process answers next: it was not ended. (Until it has given its last answer
        # back, a request finds it busy: 504 after the gateway time-out.)
        answers = []
        wait_until(lambda: answers.append(self.ask(self.connect(), "/pid.php")[0]) or
                   answers[-1].status == 200, 30, "no answer from the pool")
        self.assertEqual(answers[-1].body, pid.body)


# A CGI program whose answer is chosen by its query string: cut by a crash of its own, an
# interim Status, a header block of 10 MB.
CGI_PROGRAM = r"""#!%s
import os, signal, sys
out = sys.stdout.buffer
case, framing = os.environ["QUERY_STRING"].split("&")
length = b"Content-Length: %%d\r\n" if framing == "length" else b""
if case == "crash":
    out.write(b"Content-Type: text/plain\r\n" + (length %% 600000 if length else b"") + b"\r\n")
    out.write(b"x" * 300000)
    out.flush()
    os.kill(os.getpid(), signal.SIGKILL)
elif case == "status-100":
    out.write(b"Status: 100 Continue\r\n" + (length %% 4 if length else b"") + b"\r\nbody")
elif case == "huge-header":
    out.write((b"X-Filler: " + b"f" * 1012 + b"\r\n") * 10000 + b"\r\nbody")
""" % sys.executable


class CGIFaultTest(ScriptFaultCase):

    def test_broken_cgi_answers_are_never_sent_as_whole(self):
        self.serve(".cgi;$\n")
        self.page("hello.txt", "hello")
        self.page("broken.cgi", CGI_PROGRAM, executable=True)
        script = self.folder.path("htdocs/broken.cgi")
        for case, expected, logged in (("crash", "cut", "ended by signal 9"),
                                       ("status-100", 502, "Status 100 is no final answer"),
                                       ("huge-header", 502,
                                        "header block of more than 262144 bytes")):
            for framing in ("length", "chunked"):
                with self.subTest(case=case, framing=framing):
                    s = self.connect()
                    answer, rest = self.ask(s, "/broken.cgi?%s&%s" % (case, framing))
                    if expected == "cut":
                        self.assert_never_whole(answer)
                    else:
                        self.assertEqual(answer.status, expected)
                        after, _ = self.ask(s, "/hello.txt", rest)
                        self.assertEqual((after.status, after.body), (200, b"hello"))
                    self.assert_logged("CGI program %s: %s" % (script, logged))


if __name__ == "__main__":
    unittest.main()
