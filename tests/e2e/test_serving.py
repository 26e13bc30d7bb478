"""corvane_cmd serving static files: curl over HTTP and HTTPS (GET, HEAD, ranges), keep-alive and
its request count, the idle 408, virtual hosts by Host header, a user folder's Basic login,
hostile requests (each followed by a request that is still served), an unread request body, and
requests pipelined on one connection that differ in everything a static answer depends on."""

import base64
import time
import unittest
import zlib

from corvane_e2e import ProgramTestCase, RawConnection, raw_exchange, recv_all, set_keys

PAGE = "<p>served by corvane</p>\n"


def split_answer(data, bodiless):
    """The first answer in data as (status, headers dict, body, complete) and the bytes after
    it; bodiless: the answer has no body whatever its headers say (HEAD, 304)."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return (0, {}, b"", False), b""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    status = int(lines[0].split(" ")[1])
    if bodiless:
        return (status, headers, b"", True), rest
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                return (status, headers, body, False), b""
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                return (status, headers, body, True), rest.partition(b"\r\n")[2]
            body, rest = body + rest[:size], rest[size + 2:]
    length = int(headers.get("content-length", "0"))
    return (status, headers, rest[:length], len(rest) >= length), rest[length:]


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

    def test_pipelined_static_requests_each_get_only_their_own_answer(self):
        """Requests sent at once on one keep-alive connection with different methods, ranges,
        validators, logins, encodings and misses: every answer is the one its own request asks
        for, however the requests before it went (the server answers them one after the other
        with the same request and response objects)."""
        big = "".join("line %05d of a text that compresses well\n" % i for i in range(1200))
        self.folder.write("htdocs/big.txt", big)
        users = self.folder.path("cfg/users.txt")
        self.folder.write("cfg/users.txt", "pat:%s\nkim:%s\n"
                          % (self.hash_of("pat pw"), self.hash_of("kim pw")))
        self.folder.write("htdocs/p/secret.txt", "secret")
        self.folder.write("htdocs/p/.htaccess",
                          'AuthType Basic\nAuthName "P"\nAuthUserFile %s\nRequire valid-user\n'
                          "Header set X-Zone private\n" % users)
        self.serve(htaccess_support="true", content_encoding="deflate",
                   keep_alive_max_requests="100")
        first = raw_exchange(self.http, b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n"
                                        b"Connection: close\r\n\r\n")
        modified = split_answer(first, False)[0][1]["last-modified"]

        def login(user, password):
            return "Authorization: Basic %s\r\n" % base64.b64encode(
                ("%s:%s" % (user, password)).encode()).decode()

        page = PAGE.encode()
        old = "Sat, 01 Jan 2000 00:00:00 GMT"
        # (method, target, extra header lines, status, body, headers expected: None = absent)
        table = [
            ("GET", "/big.txt", "Accept-Encoding: gzip, deflate\r\n", 200, big.encode(),
             {"content-encoding": "deflate", "transfer-encoding": "chunked",
              "content-length": None}),
            ("GET", "/big.txt", "", 200, big.encode(),
             {"content-encoding": None, "transfer-encoding": None,
              "content-length": str(len(big))}),
            ("GET", "/page.html", "Range: bytes=3-8\r\n", 206, page[3:9],
             {"content-range": "bytes 3-8/%d" % len(page)}),
            ("GET", "/page.html", "", 200, page,
             {"content-range": None, "content-length": str(len(page))}),
            ("GET", "/page.html", "If-Modified-Since: %s\r\n" % modified, 304, b"",
             {"content-length": None}),
            ("GET", "/page.html", "If-Modified-Since: %s\r\n" % old, 200, page, {}),
            ("HEAD", "/page.html", "Range: bytes=0-1\r\n", 206, b"",
             {"content-range": "bytes 0-1/%d" % len(page)}),
            ("HEAD", "/page.html", "", 200, b"", {"content-length": str(len(page))}),
            ("GET", "/missing.html", "X-Test: miss\r\n", 404, None, {"x-zone": None}),
            ("GET", "/page.html?after=404", "", 200, page, {"content-range": None}),
            ("GET", "/page.html", "Range: bytes=0-4\r\nIf-Range: %s\r\n" % modified, 206,
             page[0:5], {}),
            ("GET", "/page.html", "Range: bytes=0-4\r\nIf-Range: %s\r\n" % old, 200, page,
             {"content-range": None}),
            ("GET", "/p/secret.txt", login("pat", "pat pw"), 200, b"secret",
             {"x-zone": "private"}),
            ("GET", "/p/secret.txt", "", 401, None, {}),
            ("GET", "/p/secret.txt", login("kim", "wrong"), 401, None, {}),
            ("GET", "/p/secret.txt", login("kim", "kim pw") + "Range: bytes=1-2\r\n", 206,
             b"ec", {"x-zone": "private"}),
            ("GET", "/page.html", "", 200, page, {"x-zone": None, "www-authenticate": None}),
            ("GET", "/big.txt", "Accept-Encoding: deflate\r\nRange: bytes=0-9\r\n", 206,
             big.encode()[:10], {"content-encoding": None}),
            ("HEAD", "/big.txt", "Accept-Encoding: deflate\r\n", 200, b"",
             {"content-encoding": "deflate", "content-length": None}),
            ("GET", "/big.txt", "", 200, big.encode(), {"content-encoding": None}),
        ]
        requests = "".join("%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                           "%s\r\n" % (method, target, extra)
                           for method, target, extra, *_ in table)
        # The last request ends the connection, so its close ends the reading.
        requests += "GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        table.append(("GET", "/page.html", "", 200, page, {"connection": "close"}))
        conn = RawConnection(self.http, timeout=30, text=False)
        self.addCleanup(conn.close)
        conn.send(requests.encode())
        data = recv_all(conn.sock)
        for method, target, extra, status, body, expected in table:
            with self.subTest(method=method, target=target, headers=extra):
                bodiless = method == "HEAD" or status == 304
                (got, headers, raw, complete), data = split_answer(data, bodiless)
                self.assertTrue(complete)
                self.assertEqual(got, status)
                if headers.get("content-encoding") == "deflate":
                    raw = zlib.decompressobj(-zlib.MAX_WBITS).decompress(raw)
                if body is not None:
                    self.assertEqual(raw, body)
                for name, value in expected.items():
                    self.assertEqual(headers.get(name), value, name)
        self.assertEqual(data, b"")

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
