"""corvane_cmd running PHP inside the server ("PHPBuildIn"): the PHP pages that every PHP road
answers alike, header_remove(), a body longer than its Content-Length, the crash guard against a
stack overflow, max_execution_time in the script's own CPU time (on a busy server, across sleeps
and set_time_limit), many requests at once, DokuWiki, and a stop while a script runs."""

import json
import os
import socket
import threading
import time
import unittest

import test_dokuwiki
from corvane_e2e import (PhpPageChecks, ProgramTestCase, fetch, header_values, raw_exchange,
                         install_php_pages, parse, read_answer, set_keys, wait_until)

STACK_OVERFLOW = b"PHP has encountered a Stack overflow"


class EmbeddedPhpCase(ProgramTestCase, PhpPageChecks):

    def serve(self, ini_extra="", **speed):
        install_php_pages(self.folder, "PHPBuildIn")
        if ini_extra:
            self.folder.write("cfg/php.ini", self.folder.read("cfg/php.ini") + ini_extra)
        speed.setdefault("threads", "8")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        started = self.folder.status_log().count("Listening on ")
        self.process = self.folder.start()
        self.folder.wait_for_log("Listening on ", count=started + 2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port


class EmbeddedPhpTest(EmbeddedPhpCase):

    def test_php_pages(self):
        self.serve()
        self.check_php_pages(self.base)

    def test_header_remove(self):
        self.serve()
        self.folder.write("htdocs/remove.php",
                          "<?php header('X-First: 1'); header('X-Second: 2');\n"
                          "if ($_GET['all'] ?? '') header_remove(); else header_remove('X-First');\n"
                          "echo 'rest';\n")
        cases = [("", [], ["2"]), ("?all=1", [], [])]
        for query, first, second in cases:
            with self.subTest(query=query):
                status, headers, body = fetch(self.base + "/remove.php" + query)
                self.assertEqual((status, body), (200, b"rest"))
                self.assertEqual(header_values(headers, "x-first"), first)
                self.assertEqual(header_values(headers, "x-second"), second)
                # A removed header is never sent as a bare name.
                self.assertNotIn("x-first", [name for name, _ in headers])

    def test_server_variables(self):
        names = ["SERVER_SOFTWARE", "SCRIPT_NAME", "PHP_SELF", "REQUEST_METHOD", "QUERY_STRING",
                 "HTTPS", "HTTP_ACCEPT_LANGUAGE", "PHP_AUTH_USER", "PHP_AUTH_PW", "AUTH_TYPE",
                 "REMOTE_USER"]
        page = ("<?php $out = [];\nforeach (%s as $k) $out[$k] = $_SERVER[$k] ?? null;\n"
                "echo json_encode($out);\n" % json.dumps(names).replace('"', "'"))
        self.folder.write("htdocs/vars.php", page)
        self.folder.write("htdocs/members/vars.php", page)
        self.folder.write("private/users.txt", "ann:%s\n" % self.hash_of("ann pw:1"))
        self.folder.write("htdocs/members/.htaccess",
                          'AuthType Basic\nAuthName "Members"\nAuthUserFile %s\n'
                          "Require valid-user\n" % self.folder.path("private/users.txt"))
        self.serve(htaccess_support="true")
        https_base = "https://127.0.0.1:%d" % self.folder.https_port
        plain = {"SERVER_SOFTWARE": "Corvane with PHP 5.4.3", "SCRIPT_NAME": "/vars.php",
                 "PHP_SELF": "/vars.php", "REQUEST_METHOD": "GET", "QUERY_STRING": "a=1",
                 "HTTPS": "", "HTTP_ACCEPT_LANGUAGE": None, "PHP_AUTH_USER": None,
                 "PHP_AUTH_PW": None, "AUTH_TYPE": None, "REMOTE_USER": ""}
        members = dict(plain, SCRIPT_NAME="/members/vars.php", PHP_SELF="/members/vars.php")
        cases = [
            (self.base + "/vars.php?a=1", [], plain),
            (self.base + "/vars.php?a=1", ["-H", "Accept-Language: de-CH"],
             dict(plain, HTTP_ACCEPT_LANGUAGE="de-CH")),
            (https_base + "/vars.php?a=1", ["-k"], dict(plain, HTTPS="On")),
            # After the folder's login; the password is everything after the first colon.
            (self.base + "/members/vars.php?a=1", ["-u", "ann:ann pw:1"],
             dict(members, PHP_AUTH_USER="ann", PHP_AUTH_PW="ann pw:1", AUTH_TYPE="Basic",
                  REMOTE_USER="ann")),
            # A script that asks for its own login sees the credentials too; the server itself
            # logged nobody in.
            (self.base + "/vars.php?a=1", ["-u", "bob:secret"],
             dict(plain, PHP_AUTH_USER="bob", PHP_AUTH_PW="secret")),
        ]
        for url, args, expected in cases:
            with self.subTest(url=url, args=args):
                status, _, body = fetch(url, *args)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body), expected)
        status, _, _ = fetch(self.base + "/members/vars.php", "-u", "ann:wrong")
        self.assertEqual(status, 401)

    def test_php_errors_go_to_the_log_folder_unless_php_ini_names_a_file(self):
        own_log = os.path.join(self.folder.root, "own errors.log")
        server_log = self.folder.path("log/php_error.log")
        cases = [("server", "", server_log), ("own", 'error_log="%s"\n' % own_log, own_log)]
        for mark, ini_extra, path in cases:
            with self.subTest(log=path):
                self.serve(ini_extra=ini_extra)
                self.check_error_log(self.base, path, mark)
                # The log file comes with the engine's own fixed settings.
                self.folder.write("htdocs/hard.php", "<?php echo ini_get('hard_timeout');")
                self.assertEqual(fetch(self.base + "/hard.php")[::2], (200, b"0"))
                self.folder.write("stop", "")
                self.assertEqual(self.folder.wait_for_exit(self.process, timeout=40), 0)
        # A php.ini that names a file keeps the lines out of the server's.
        self.assertNotIn("note own", self.folder.read("log/php_error.log"))

    def test_the_engines_own_log_messages_are_printed_on_the_console(self):
        # An empty error_log keeps PHP's own default: the engine's messages reach the console.
        self.serve(ini_extra="error_log=\n")
        self.folder.write("htdocs/note.php", "<?php error_log('engine note 42'); echo 'ok';\n")
        self.assertEqual(fetch(self.base + "/note.php")[::2], (200, b"ok"))
        wait_until(lambda: "engine note 42" in self.folder.output(self.process), 10,
                   "the engine's message was not printed")
        lines = [line for line in self.folder.output(self.process).split("\n")
                 if "engine note 42" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"\A[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4} : "
                                   r"engine note 42\r\Z")

    def test_the_body_reaches_the_script_as_its_length_says_or_decoded(self):
        self.serve()
        self.folder.write("htdocs/input.php",
                          "<?php $in = file_get_contents('php://input');\n"
                          "echo $_SERVER['CONTENT_LENGTH'] ?? '-', ' ', strlen($in), ':', $in;\n")
        head = (b"POST /input.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/octet-stream\r\nConnection: close\r\n")
        cases = [
            # Bytes past the Content-Length are no part of the body.
            ("Content-Length", head + b"Content-Length: 10\r\n\r\n0123456789abcdefghij",
             b"10 10:0123456789"),
            # A chunked body arrives decoded, with its length.
            ("chunked", head + b"Transfer-Encoding: chunked\r\n\r\n"
                        b"4\r\nabcd\r\n6;ext=1\r\nefghij\r\n0\r\nX-Trailer: 1\r\n\r\n",
             b"10 10:abcdefghij"),
        ]
        for name, request, expected in cases:
            with self.subTest(framing=name):
                answer = parse(raw_exchange(self.folder.http_port, request))
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.complete)
                self.assertEqual(answer.body, expected)

    def test_stack_overflow_is_answered_500_and_the_engine_serves_on(self):
        # Recursion through an internal function deepens the engine's own C stack. The table's
        # time limit of 2 s is lifted: on a busy machine the recursion takes longer than that to
        # reach the stack's end, and the time-out would end it first.
        self.serve(ini_extra="memory_limit=2G\n")
        self.folder.write("htdocs/deep.php",
                          "<?php set_time_limit(0);\n"
                          "function f($n) { return array_map('f', [$n + 1]); }\nf(0);\n")
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                status, _, body = fetch(self.base + "/deep.php")
                self.assertEqual(status, 500)
                self.assertIn(STACK_OVERFLOW, body)
        status, _, body = fetch(self.base + "/query.php?after=overflow")
        self.assertEqual(status, 200)
        self.assertIn(b'"after":"overflow"', body)
        # After output went out, the overflow cuts the answer: it never ends as whole.
        self.folder.write("htdocs/late.php",
                          "<?php set_time_limit(0); echo str_repeat('x', 100000); flush();\n"
                          "function f($n) { return array_map('f', [$n + 1]); }\nf(0);\n")
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=60) as s:
            s.sendall(b"GET /late.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
            answer, _ = read_answer(s)
        self.assertEqual(answer.status, 200)
        self.assertFalse(answer.complete)
        self.assertTrue(answer.body.startswith(b"x" * 100000))
        self.assertIn(STACK_OVERFLOW, answer.body)

    def test_an_interim_status_is_no_answer(self):
        # A client that got "100 Continue" as the answer would wait for the real one.
        self.serve()
        self.folder.write("htdocs/interim.php", "<?php header('X-Script: 1');"
                          " http_response_code($_GET['code']); echo 'SCRIPT-OUTPUT';")
        script = self.folder.path("htdocs/interim.php")
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=60) as s:
            rest = b""
            for code, status in (("100", 500), ("103", 500), ("202", 202)):
                with self.subTest(code=code):
                    s.sendall(b"GET /interim.php?code=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Connection: keep-alive\r\n\r\n" % code.encode())
                    answer, rest = read_answer(s, rest)
                    self.assertEqual((answer.status, answer.complete), (status, True))
                    if status == 500:
                        self.assertNotIn(b"SCRIPT-OUTPUT", answer.body)
                        self.assertIsNone(answer.header("x-script"))
                        wait_until(lambda: "PHP script %s: Status %s is no final answer"
                                   % (script, code) in self.folder.read("log/error.log"), 10,
                                   "the refused status was not logged")
                    else:
                        self.assertEqual(answer.body, b"SCRIPT-OUTPUT")

    def test_time_limit_counts_the_scripts_cpu_time_not_its_sleep(self):
        self.serve(ini_extra="max_execution_time=1\n")
        # 3 s of sleep in a loop under a limit of 1 s: waiting is not running.
        self.folder.write("htdocs/sleepy.php",
                          "<?php for ($i = 0; $i < 30; $i++) usleep(100000);\necho 'slept';\n")
        # Two stretches of 0.7 s of work: set_time_limit() begins the count anew, also with the
        # limit it already had.
        self.folder.write("htdocs/stretches.php",
                          "<?php function work() { $t = microtime(true);"
                          " while (microtime(true) - $t < 0.7) { } }\n"
                          "work(); set_time_limit(1); work(); echo 'both';\n")
        self.folder.write("htdocs/busy.php",
                          "<?php ini_set('display_errors', '1'); echo \"start\\n\";\n"
                          "while (true) { }\n")
        started = time.monotonic()
        self.assertEqual(fetch(self.base + "/sleepy.php")[::2], (200, b"slept"))
        self.assertGreaterEqual(time.monotonic() - started, 2.9)
        self.assertEqual(fetch(self.base + "/stretches.php")[::2], (200, b"both"))
        started = time.monotonic()
        status, _, body = fetch(self.base + "/busy.php")
        elapsed = time.monotonic() - started
        self.assertEqual(status, 200)  # the script had sent its header
        self.assertTrue(body.startswith(b"start\n"), body)
        self.assertIn(b"Maximum execution time of 1 second exceeded", body)
        self.assertGreaterEqual(elapsed, 0.95)
        self.assertLess(elapsed, 30)
        # The engine serves on.
        self.assertEqual(fetch(self.base + "/sleepy.php")[::2], (200, b"slept"))

    def test_time_limit_counts_only_the_scripts_own_time_on_a_busy_server(self):
        self.serve()
        self.folder.write("htdocs/big.bin", "x" * (4 << 20))
        # Busy for 1.2 s of wall time under a limit of 2 s: the CPU time of the server's other
        # threads must not count.
        self.folder.write("htdocs/spin.php",
                          "<?php set_time_limit(2); $t = microtime(true);\n"
                          "while (microtime(true) - $t < 1.2) { }\necho 'done';\n")
        stop = threading.Event()
        served = []

        def load():
            while not stop.is_set():
                served.append(fetch(self.base + "/big.bin")[0])

        loaders = [threading.Thread(target=load) for _ in range(3)]
        for t in loaders:
            t.start()
        try:
            wait_until(lambda: len(served) >= 3, 30, "no static file was served")
            for _ in range(2):
                status, _, body = fetch(self.base + "/spin.php")
                self.assertEqual((status, body), (200, b"done"))
            started = time.monotonic()
            status, _, _ = fetch(self.base + "/loop.php")
            elapsed = time.monotonic() - started
        finally:
            stop.set()
            for t in loaders:
                t.join(60)
        self.assertEqual(status, 500)
        self.assertGreaterEqual(elapsed, 1.9)
        self.assertLess(elapsed, 20)
        self.assertEqual(set(served), {200})

    def test_32_requests_at_once(self):
        self.serve(threads="16")
        results = {}

        def one(i):
            results[i] = fetch(self.base + "/query.php?n=%d" % i)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(sorted(results), list(range(32)))
        for i, (status, _, body) in results.items():
            self.assertEqual(status, 200)
            self.assertIn(b'"get":{"n":"%d"}' % i, body)

    def test_stop_while_a_script_runs(self):
        self.serve()
        flag = os.path.join(self.folder.root, "running")
        self.folder.write("htdocs/wait.php",
                          "<?php set_time_limit(0); touch($_GET['flag']);\n"
                          "for ($i = 0; $i < 2400; $i++) usleep(25000);\necho 'finished';\n")
        client = threading.Thread(target=lambda: raw_exchange(
            self.folder.http_port,
            ("GET /wait.php?flag=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
             % flag).encode(), timeout=90))
        client.start()
        try:
            wait_until(lambda: os.path.exists(flag), 30, "the script did not start")
            self.folder.write("stop", "")
            self.assertEqual(self.folder.wait_for_exit(self.process, timeout=40), 0)
        finally:
            client.join(90)


class DokuWikiEmbeddedTest(test_dokuwiki.DokuWikiTest):
    HANDLER = "PHPBuildIn"

    def setUp(self):
        super().setUp()
        # DokuWiki needs PHP's shared xml extension. A sanitized build of the server starts the
        # engine with its built-in extensions only: the sanitizer refuses the engine's way of
        # loading shared ones (dlopen with RTLD_DEEPBIND).
        with open(os.path.join(self.root, "probe.php"), "w") as f:
            f.write("<?php echo extension_loaded('xml') ? 'yes' : 'no';")
        if self.text("/probe.php") != "yes":
            self.skipTest("the embedded engine of this build loads no shared PHP extensions")


if __name__ == "__main__":
    unittest.main()
