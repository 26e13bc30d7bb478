"""corvane_cmd serving static files: curl over HTTP and HTTPS (GET, HEAD, ranges), keep-alive and
its request count, the idle 408, virtual hosts by Host header, a user folder's Basic login,
hostile requests (each followed by a request that is still served) and an unread request body."""

import time
import unittest

from corvane_e2e import ProgramTestCase, RawConnection, raw_exchange, set_keys

PAGE = "<p>served by corvane</p>\n"


class Serving(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.folder.write("htdocs/page.html", PAGE)
        self.folder.write("cfg/speed.txt",
                          set_keys(self.folder.read("cfg/speed.txt"), threads="2",
                                   keep_alive_timeout="5000", keep_alive_max_requests="10"))

    def serve(self, **speed):
        if speed:
            self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                         **speed))
        self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.http = self.folder.http_port
        self.https = self.folder.https_port

    def connect(self):
        connection = RawConnection(self.http)
        self.addCleanup(connection.close)
        return connection

    def get(self, path, host="localhost", extra=""):
        connection = self.connect()
        connection.send("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, host, extra))
        return connection.reply()

    def test_curl_gets_files_heads_and_ranges_over_http_and_https(self):
        self.serve()
        for base, options in (("http://127.0.0.1:%d" % self.http, []),
                              ("https://127.0.0.1:%d" % self.https, ["-k"])):
            out = self.curl(*options, "-w", "\n%{http_code}", base + "/page.html")
            self.assertEqual(out, PAGE + "\n200", base)
            head = self.curl(*options, "-I", base + "/page.html")
            self.assertRegex(head, r"^HTTP/1.1 200 OK\r\n", base)
            self.assertIn("Content-Length: %d\r\n" % len(PAGE), head, base)
            self.assertIn("Content-Type: text/html\r\n", head, base)
            part = self.curl(*options, "-r", "3-8", "-w", "\n%{http_code}", base + "/page.html")
            self.assertEqual(part, PAGE[3:9] + "\n206", base)
            index = self.curl(*options, base + "/")
            self.assertIn("Welcome to Corvane", index, base)
            missing = self.curl(*options, "-o", "/dev/null", "-w", "%{http_code}",
                                base + "/missing.html")
            self.assertEqual(missing, "404", base)

    def test_keep_alive_carries_ten_requests_and_the_last_answer_closes(self):
        self.serve()
        connection = self.connect()
        for i in range(1, 11):
            connection.send("GET /page.html HTTP/1.1\r\nHost: localhost\r\n"
                            "Connection: keep-alive\r\n\r\n")
            reply = connection.reply()
            self.assertEqual((reply.status, reply.body), (200, PAGE), i)
            if i < 10:
                self.assertEqual(reply.header("Connection"), "keep-alive", i)
                self.assertEqual(reply.header("Keep-Alive"), "timeout=5, max=10", i)
            else:
                self.assertEqual(reply.header("Connection"), "close")
        self.assertTrue(connection.closed_by_server())

    def test_an_idle_keep_alive_connection_gets_408(self):
        self.serve(keep_alive_timeout="500")
        connection = self.connect()
        connection.send("GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        self.assertEqual(connection.reply().status, 200)
        began = time.monotonic()
        reply = connection.reply()
        self.assertEqual(reply.status, 408)
        self.assertIn("Max. 30 Seconds allowed.", reply.body)
        self.assertLess(time.monotonic() - began, 5)
        self.assertTrue(connection.closed_by_server())

    def test_virtual_hosts_are_chosen_by_the_host_header(self):
        self.folder.write("cfg/vhost.txt", "shop=shop.test, .shop.test ; sites/shop\n"
                                           "port.test:8080 ; sites/port\n")
        self.folder.write("sites/shop/index.html", "shop")
        self.folder.write("sites/port/index.html", "port")
        self.serve()
        for host, expected in (("shop.test", "shop"), ("SHOP.test", "shop"),
                               ("a.shop.test", "shop"), ("shop.test:%d" % 1, "Welcome"),
                               ("port.test:8080", "port"), ("port.test", "Welcome"),
                               ("other.test", "Welcome")):
            self.assertIn(expected, self.get("/", host).body, host)

    def test_a_user_folder_needs_its_owners_login(self):
        home = self.folder.path("users/bob")
        self.folder.write("users/bob/note.txt", "bob's note")
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\nann;%s;%s\n"
                          % (self.hash_of("bob-pw"), home, self.hash_of("ann-pw"), home))
        self.folder.write("cvadmin/cfg/login.txt", self.hash_of("admin-pw") + "\n")
        self.serve()
        url = "http://127.0.0.1:%d/webdav-users/bob/note.txt" % self.http
        for user, code in ((None, "401"), ("bob:bob-pw", "200"), ("bob:wrong", "401"),
                           ("ann:ann-pw", "401"), ("cvadmin:admin-pw", "200")):
            args = ["-o", "/dev/null", "-w", "%{http_code}", url]
            if user:
                args = ["-u", user] + args
            self.assertEqual(self.curl(*args), code, user)
        challenge = self.curl("-D", "-", "-o", "/dev/null", url)
        self.assertIn('WWW-Authenticate: Basic realm="Login for directory required"\r\n',
                      challenge)
        self.assertEqual(self.curl("-u", "bob:bob-pw", url), "bob's note")

    def test_a_missing_file_is_404_whatever_the_length_of_its_target(self):
        # The whole path (document root and target) may pass the system's path limit well
        # before the target reaches the request line's: still a missing file.
        self.serve()
        for length in (100, 3900, 4000, 4050, 4090, 4095, 4096):
            for target in ("/" + "a" * (length - 1),
                           ("/" + "b" * 99) * (length // 100) + "/" + "c" * (length % 100),
                           "/" + "d" * (length - 5) + ".php"):
                with self.subTest(length=len(target), target=target[:3]):
                    status = 404 if len(target) <= 4096 else 414
                    for method in ("GET", "HEAD"):
                        answer = raw_exchange(self.http, ("%s %s HTTP/1.1\r\nHost: localhost\r\n"
                                                          "Connection: close\r\n\r\n"
                                                          % (method, target)).encode())
                        self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status),
                                        (method, answer[:40]))
        for length in (4097, 5000, 20000):
            self.assertEqual(self.get("/" + "e" * (length - 1)).status, 414, length)
        self.assertFalse(self.folder.exists("log/error.log"), self.folder.read("log/error.log"))

    def test_hostile_requests_are_refused_and_a_good_request_follows(self):
        self.serve()
        requests = (
            ("GET /%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % ("a" * 9000), 414),
            ("GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: %s\r\n\r\n" % ("b" * 9000), 400),
            ("GET / HTTP/1.1\r\nHost: localhost\r\nX-Nul: a\0b\r\n\r\n", 400),
            ("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\n\r\n", 501),
            ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
             400),
            ("GET / HTTP/1.1\r\n" + "".join("X-%d: y\r\n" % i for i in range(120)) + "\r\n", 400),
        )
        for request, status in requests:
            connection = self.connect()
            connection.send(request)
            reply = connection.reply()
            self.assertEqual(reply.status, status, request[:40])
            self.assertEqual(reply.header("Connection"), "close", request[:40])
            self.assertTrue(connection.closed_by_server(), request[:40])
            self.assertEqual(self.get("/page.html").body, PAGE, "after " + request[:40])

    def test_an_unread_request_body_is_skipped_before_the_next_request(self):
        self.serve()
        connection = self.connect()
        body = "x" * 3000 + "GET /evil HTTP/1.1\r\n\r\n"
        connection.send("POST /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                        "Content-Length: %d\r\n\r\n%s" % (len(body), body))
        self.assertEqual(connection.reply().status, 200)
        connection.send("GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        reply = connection.reply()
        self.assertEqual((reply.status, reply.body), (200, PAGE))


if __name__ == "__main__":
    unittest.main()
