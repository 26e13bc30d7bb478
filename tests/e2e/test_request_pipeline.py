"""corvane_cmd walking and answering requests: folder redirects, index files, "forbidden" markers
and ".ht" names, the server's own folders, directory listings, OPTIONS and refused methods, error
pages by kind of failure, .htaccess rewrite passes and their limit, the access log in both formats
and --auto-finish after a number of requests."""

import http.client
import os
import socket
import struct
import time
import unittest

from corvane_e2e import ProgramTestCase, set_keys


# "[17/Dec/2026:01:02:03 +0100]"
LOG_DATE = r"\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\]"


class PipelineCase(ProgramTestCase):
    """A running corvane_cmd over the folder's htdocs with two workers."""

    def serve(self, *args, init=None, **speed):
        speed.setdefault("threads", "2")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        if init:
            self.folder.write("cfg/init.txt", set_keys(self.folder.read("cfg/init.txt"), **init))
        self.process = self.folder.start(*args)
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port

    def status(self, path, *args):
        """The status code of GET path (as curl sends it, unless --path-as-is is given)."""
        return int(self.curl(*args, "-o", "/dev/null", "-w", "%{http_code}", self.base + path))

    def fetch(self, path, *args):
        """(status, headers text, body) of a request for path."""
        out = self.curl("-i", *args, self.base + path)
        head, _, body = out.partition("\r\n\r\n")
        return int(head.split(" ")[1]), head, body

    def raw(self, request, close_at_once=False):
        """Sends raw bytes on a fresh connection; the whole answer until the server closes."""
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=10) as s:
            s.sendall(request.encode("latin-1"))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data.decode("utf-8", "replace")
                data += chunk

    def access_lines(self, name="log/access.log", count=None, timeout=30):
        """The lines of an access log (CR LF checked), waiting until count lines are there."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.folder.read(name)
            lines = text.split("\r\n")[:-1] if text else []
            if count is None or len(lines) >= count or time.monotonic() > deadline:
                self.assertTrue(text == "" or text.endswith("\r\n"), repr(text[-40:]))
                return lines
            time.sleep(0.05)


class FolderWalk(PipelineCase):
    def test_folders_redirect_and_serve_their_index_files(self):
        self.folder.write("htdocs/docs/index.html", "docs index")
        self.folder.write("htdocs/second/index.htm", "second index")
        self.folder.write("htdocs/a b#c/index.html", "odd name")
        self.serve()
        for path, location in (("/docs", "/docs/"), ("/docs?x=1", "/docs/"),
                               ("/a%20b%23c", "/a%20b%23c/")):
            status, head, _ = self.fetch(path)
            self.assertEqual(status, 301, path)
            self.assertIn("\r\nLocation: %s\r\n" % location, head, path)
        for path, body in (("/docs/", "docs index"), ("/docs/?x=1", "docs index"),
                           ("/second/", "second index"), ("/a%20b%23c/", "odd name")):
            self.assertEqual(self.fetch(path)[2], body, path)

    def test_markers_and_ht_names_are_refused_in_any_case(self):
        self.folder.write("htdocs/sec/forbidden", "")
        self.folder.write("htdocs/sec/deep/b.txt", "b")
        self.folder.write("htdocs/shout/FORBIDDEN", "")
        self.folder.write("htdocs/shout/a.txt", "a")
        self.folder.write("htdocs/open/Forbidden/x.txt", "x")  # a folder is no marker
        self.folder.write("htdocs/x/.htpasswd", "bob:hash")
        self.folder.write("htdocs/x/.HTACCESS", "secret")
        self.serve()
        for path, status in (("/sec/deep/b.txt", 403), ("/sec/", 403), ("/shout/a.txt", 403),
                             ("/open/Forbidden/x.txt", 200), ("/x/.htpasswd", 403),
                             ("/x/.HTACCESS", 403), ("/x/.HtPasswd", 403),
                             ("/.htaccess", 403)):
            self.assertEqual(self.status(path), status, path)

    def test_the_servers_own_folders_are_never_served(self):
        self.folder.write("cvadmin/cfg/login.txt", "$6$secret-hash")
        self.serve(init={"docPath": "."})
        # The markers are a second line of defence only: without them the folders stay closed.
        for marker in ("cvadmin/cfg/forbidden", "log/forbidden", "cfg/forbidden"):
            self.folder.remove(marker)
        os.symlink(self.folder.path("cfg"), self.folder.path("htdocs/settings"))
        for path in ("/cfg/init.txt", "/cfg/", "/log/status.log", "/cvadmin/cfg/login.txt",
                     "/CVADMIN/cfg/login.txt", "/htdocs/settings/init.txt", "/cfg"):
            status, _, body = self.fetch(path)
            self.assertEqual(status, 403, path)
            self.assertNotIn("httpPort", body, path)
            self.assertNotIn("secret-hash", body, path)
        self.assertEqual(self.status("/htdocs/index.html"), 200)


class Listing(PipelineCase):
    def test_a_folder_without_index_file_is_listed_with_escaped_names(self):
        self.folder.write("htdocs/files/<b>bold<i>.txt", "12345")
        self.folder.write("htdocs/files/sub/keep.txt", "")
        self.serve()
        status, head, body = self.fetch("/files/")
        self.assertEqual(status, 200)
        self.assertIn("\r\nContent-Type: text/html\r\n", head)
        self.assertIn("<title>Index of /files/</title>", body)
        self.assertIn('<a href="/files/sub">[sub]</a>', body)
        self.assertIn('<a href="/files/%3Cb%3Ebold%3Ci%3E.txt">&lt;b&gt;bold&lt;i&gt;.txt</a>',
                      body)
        self.assertIn('<td data-value="5">1 KB</td>', body)
        self.assertIn('<p><a href="/files/..">[Parent Directory]</a></p>', body)
        self.assertNotIn("<b>", body)
        self.assertNotIn("<i>", body)
        self.assertLess(body.index("[sub]"), body.index("&lt;b&gt;bold"))
        # The document root has no parent to link to.
        self.folder.remove("htdocs/index.html")
        status, _, body = self.fetch("/")
        self.assertEqual(status, 200)
        self.assertIn("[files]", body)
        self.assertNotIn("Parent Directory", body)

    def test_listings_switched_off_answer_not_found(self):
        self.folder.write("htdocs/files/a.txt", "a")
        self.serve(show_directory_index="false")
        status, _, body = self.fetch("/files/")
        self.assertEqual(status, 404)
        self.assertNotIn("a.txt", body)


class Methods(PipelineCase):
    def test_options_names_the_methods_and_others_are_refused(self):
        self.folder.write("htdocs/a.txt", "a")
        self.serve()
        for path in ("/a.txt", "/", "/missing"):
            connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port,
                                                    timeout=10)
            self.addCleanup(connection.close)
            connection.request("OPTIONS", path)
            reply = connection.getresponse()
            self.assertEqual(reply.status, 200, path)
            self.assertEqual(reply.getheader("Allow"),
                             "GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY")
            self.assertEqual(reply.getheader("Content-Length"), "0")
            self.assertEqual(reply.read(), b"")
        for method in ("TRACE", "CONNECT"):
            answer = self.raw("%s / HTTP/1.1\r\nHost: localhost\r\n\r\n" % method)
            self.assertTrue(answer.startswith("HTTP/1.1 501 Not Implemented\r\n"), answer[:80])
            self.assertIn("HTTP-Method %s is not implemented." % method, answer)


class ErrorMapping(PipelineCase):
    def test_failures_become_error_pages_of_their_kind(self):
        # An access rule the engine cannot evaluate: the folder is refused with 500.
        self.folder.write("htdocs/broken/.htaccess", "Require host example.com\n")
        self.folder.write("htdocs/broken/a.txt", "a")
        self.folder.write("htdocs/docs/.htaccess", "ErrorDocument 404 /errors/not-found.html\n")
        self.folder.write("htdocs/errors/not-found.html", "<p>our own page</p>")
        self.serve(htaccess_support="true", receive_timeout="1000")
        cases = (
            ("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Wrong URI encoding"),
            ("GET /../cfg/init.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400,
             "Path points outside home directory."),
            ("BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Unknown HTTP method BREW."),
            ("GET /broken/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 500,
             "Its error log tells why."),
            ("GET /docs/missing.html HTTP/1.1\r\nHost: x\r\n\r\n", 404, "<p>our own page</p>"),
            ("GET / HTTP/1.1\r\nHost: x\r\n", 408, "Max. 1 Seconds allowed."),
        )
        for request, status, text in cases:
            answer = self.raw(request)
            self.assertTrue(answer.startswith("HTTP/1.1 %d " % status), answer[:200])
            self.assertIn(text, answer, request)
            self.assertNotIn(self.folder.dir, answer, request)
        errors = self.folder.read("log/error.log")
        self.assertIn("/broken/.htaccess", errors)
        self.assertNotIn("Wrong URI encoding", errors)


class Rewrites(PipelineCase):
    def setUp(self):
        super().setUp()
        self.folder.write("htdocs/r/new.html", "new page")
        self.folder.write("htdocs/r/.htpasswd", "HIDDEN-CONTENT")
        self.folder.write("htdocs/sec/forbidden", "")
        self.folder.write("htdocs/sec/a.txt", "MARKED-CONTENT")
        self.folder.write("htdocs/folder/index.html", "folder index")
        self.folder.write("htdocs/r/.htaccess", "\n".join((
            "RewriteEngine on",
            r"RewriteRule ^old\.html$ new.html",
            "RewriteRule ^pw$ .htpasswd",
            "RewriteRule ^PW$ .HTPASSWD",
            "RewriteRule ^marked$ ../sec/a.txt",
            "RewriteRule ^marked-end$ ../sec/a.txt [END]",
            "RewriteRule ^folder$ ../folder",
            "RewriteRule ^members$ ../members/page.txt [END]",
            "RewriteRule ^bob$ ../webdav-users/bob/note.txt",
            "")))

    def test_a_rewrite_serves_another_file(self):
        self.serve(htaccess_support="true")
        self.assertEqual(self.fetch("/r/old.html")[:3:2], (200, "new page"))
        status, head, _ = self.fetch("/r/folder")
        self.assertEqual(status, 301)
        self.assertIn("\r\nLocation: /folder/\r\n", head)

    def test_ten_more_passes_follow_rewrites_into_other_folders(self):
        for i in range(13):
            self.folder.write("htdocs/p%d/x.txt" % i, "folder p%d" % i)
        for i in range(12):
            self.folder.write("htdocs/p%d/.htaccess" % i,
                              "RewriteEngine on\nRewriteRule ^x\\.txt$ ../p%d/x.txt\n" % (i + 1))
        self.serve(htaccess_support="true")
        # Each pass moves one folder on; the rewrite of the tenth extra pass is the last one.
        self.assertEqual(self.fetch("/p0/x.txt")[2], "folder p11")
        # Below the limit every folder's rules apply, up to the folder without any.
        self.assertEqual(self.fetch("/p5/x.txt")[2], "folder p12")

    def test_a_rewrite_never_reaches_hidden_marked_or_protected_targets(self):
        home = self.folder.path("users/bob")
        self.folder.write("users/bob/note.txt", "bob's note")
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\n" % (self.hash_of("bob-pw"), home))
        self.folder.write("private/users.txt", "ann:%s\n" % self.hash_of("ann-pw"))
        self.folder.write("htdocs/members/page.txt", "members only")
        self.folder.write("htdocs/members/.htaccess",
                          'AuthType Basic\nAuthName "Members"\nAuthUserFile %s\n'
                          "Require valid-user\n" % self.folder.path("private/users.txt"))
        self.serve(htaccess_support="true")
        for path, status in (("/r/pw", 403), ("/r/PW", 403), ("/r/marked", 403),
                             ("/r/marked-end", 403), ("/r/members", 401), ("/r/bob", 401)):
            status_, _, body = self.fetch(path)
            self.assertEqual(status_, status, path)
            self.assertNotIn("HIDDEN-CONTENT", body, path)
            self.assertNotIn("MARKED-CONTENT", body, path)
        self.assertEqual(self.fetch("/r/members", "-u", "ann:ann-pw")[2], "members only")
        self.assertEqual(self.fetch("/r/bob", "-u", "bob:bob-pw")[2], "bob's note")


class AccessLog(PipelineCase):
    def test_lines_in_the_combined_format_name_the_user_of_a_login(self):
        self.folder.write("private/users.txt", "ann:%s\n" % self.hash_of("ann-pw"))
        self.folder.write("htdocs/members/a.txt", "hello")
        self.folder.write("htdocs/members/.htaccess",
                          'AuthName "Members"\nAuthUserFile %s\nRequire valid-user\n'
                          % self.folder.path("private/users.txt"))
        self.serve(htaccess_support="true", init={"enableLog": "true"})
        self.curl("-u", "ann:ann-pw", "-e", "http://ref.test/", "-A", "e2e agent",
                  "-o", "/dev/null", self.base + "/members/a.txt")
        self.curl("-I", "-A", "e2e agent", "-o", "/dev/null", self.base + "/members/a.txt")
        lines = self.access_lines(count=2)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r'\A127\.0\.0\.1 - ann ' + LOG_DATE +
                         r' "GET /members/a\.txt HTTP/1\.1" 200 5 "http://ref\.test/"'
                         r' "e2e agent"\Z')
        self.assertRegex(lines[1], r'\A127\.0\.0\.1 - - ' + LOG_DATE +
                         r' "HEAD /members/a\.txt HTTP/1\.1" 401 - "-" "e2e agent"\Z')

    def test_the_short_format_with_host_fields_and_a_hosts_own_log(self):
        self.folder.write("cfg/vhost.txt", "shop.test ; sites/shop ; log/shop-%Y.log\n")
        self.folder.write("sites/shop/index.html", "shop")
        self.folder.write("htdocs/a.txt", "a")
        self.serve(init={"enableLog": "false", "logFormat": "1", "logWithHostname": "true"})
        self.curl("-o", "/dev/null", self.base + "/a.txt")
        self.curl("-o", "/dev/null", "-H", "Host: shop.test", self.base + "/")
        name = "log/shop-%s.log" % time.strftime("%Y")
        lines = self.access_lines(name, count=1)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'\A127\.0\.0\.1 - - ' + LOG_DATE +
                         r' shop\.test %d "GET / HTTP/1\.1" 200 4\Z' % self.folder.http_port)
        self.assertFalse(self.folder.exists("log/access.log"))

    def test_a_read_time_out_is_logged_and_a_broken_connection_is_not(self):
        self.serve(receive_timeout="1000", init={"enableLog": "true", "logFormat": "1"})
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=10) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n")
            # Closed with a reset while the server reads the header block.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(0.3)
        self.raw("GET /x HTTP/1.1\r\nHost: x\r\n")
        self.curl("-o", "/dev/null", self.base + "/")
        lines = self.access_lines(count=2)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r' "GET /x HTTP/1\.1" 408 [0-9]+\Z')
        self.assertRegex(lines[1], r' "GET / HTTP/1\.1" 200 [0-9]+\Z')


class AutoFinish(PipelineCase):
    def test_a_negative_auto_finish_ends_the_program_after_that_many_requests(self):
        self.serve("--auto-finish=-3")
        for _ in range(2):
            self.assertEqual(self.status("/"), 200)
        time.sleep(1.2)
        self.assertIsNone(self.process.poll())
        self.assertEqual(self.status("/"), 200)
        self.assertEqual(self.folder.wait_for_exit(self.process, timeout=10), 0)
        self.assertIn("Auto finish after 3 request(s)", self.folder.status_log())


if __name__ == "__main__":
    unittest.main()
