"""corvane_cmd against guessers and on a broken machine: logins paused per client address (over
.htaccess, the users' folders and WebDAV alike), WebDAV users kept inside their folders when
symbolic links lead out, a full disk under uploads and the access log (a small tmpfs in a mount
namespace of the test's own, as root), settings without a document path or that are no regular
files, missing scripts, patterns at the match limit and request lines of other HTTP versions."""

import base64
import ctypes
import errno
import http.client
import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

from corvane_e2e import ProgramTestCase, end_process, raw_exchange, set_keys, wait_until

CLONE_NEWNS = 0x00020000


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Server(ProgramTestCase):
    """A running corvane_cmd over the folder's htdocs."""

    def serve(self, threads="2", init=None, **speed):
        speed["threads"] = threads
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        if init:
            self.folder.write("cfg/init.txt", set_keys(self.folder.read("cfg/init.txt"), **init))
        self.process = self.folder.start("--loglevel=2")
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

    def ask(self, method, path, user=None, password=None, body=b"", headers=None,
            source="127.0.0.1"):
        """(status, body) of one request on a connection of its own from the source address."""
        connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20,
                                                source_address=(source, 0))
        try:
            all_headers = dict(headers or {})
            if user is not None:
                all_headers["Authorization"] = basic(user, password)
            connection.request(method, urllib.parse.quote(path, safe="/?&="), body=body,
                               headers=all_headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def errors(self):
        return self.folder.read("log/error.log")


class Logins(Server):
    def setUp(self):
        super().setUp()
        home = self.folder.path("users/alice")
        os.makedirs(home)
        self.hash = self.hash_of("alice-pw")
        self.folder.write("cfg/ftpuser.txt", "alice;%s;%s\n" % (self.hash, home))
        self.folder.write("htdocs/private/.htpasswd", "alice:%s\n" % self.hash)
        self.folder.write("htdocs/private/.htaccess",
                          "AuthType Basic\nAuthName \"Private\"\nAuthUserFile %s\n"
                          "Require valid-user\n" % self.folder.path("htdocs/private/.htpasswd"))
        self.folder.write("htdocs/private/page.html", "private page")

    def test_failures_from_one_address_pause_its_logins_on_every_road(self):
        self.serve(htaccess_support="true")
        roads = (("GET", "/private/page.html", 200),          # .htaccess login
                 ("GET", "/webdav-users/alice/a.txt", 200),   # the user folder's login
                 ("PROPFIND", "/", 207))                      # the WebDAV handler's login
        with open(self.folder.path("users/alice/a.txt"), "wb") as f:
            f.write(b"a")
        for method, path, status in roads:
            self.assertEqual(self.ask(method, path, "alice", "alice-pw")[0], status, path)
        # Ten wrong passwords within the minute, spread over the three roads.
        for i in range(10):
            method, path, _ = roads[i % 3]
            self.assertEqual(self.ask(method, path, "alice", "guess%d" % i)[0], 401)
        # Now even the right password is refused from this address, on every road, unchecked.
        for method, path, _ in roads:
            self.assertEqual(self.ask(method, path, "alice", "alice-pw")[0], 401, (method, path))
        # Another client logs in as ever.
        self.assertEqual(self.ask("GET", "/private/page.html", "alice", "alice-pw",
                                  source="127.0.0.2"), (200, b"private page"))
        self.assertEqual(self.ask("PROPFIND", "/webdav-users/alice/", "alice", "alice-pw",
                                  source="127.0.0.2")[0], 207)
        errors = self.errors()
        self.assertEqual(errors.count("Logins from 127.0.0.1 refused for 60 seconds after 10 "
                                      "failed logins"), 1, errors)
        self.assertNotIn("127.0.0.2 refused", errors)


class Confinement(Server):
    """bob's folder holds a link to ann's folder, one to ann's file and one inside his own."""

    def setUp(self):
        super().setUp()
        self.bob = self.folder.path("users/bob")
        self.ann = self.folder.path("users/ann")
        for home in (self.bob, self.ann):
            os.makedirs(home)
        self.put_file(os.path.join(self.ann, "secret.txt"), b"ann's secret")
        self.put_file(os.path.join(self.bob, "mine.txt"), b"bob's own")
        self.put_file(os.path.join(self.bob, "sub/a.txt"), b"bob's a")
        os.symlink(self.ann, os.path.join(self.bob, "link"))
        os.symlink(os.path.join(self.ann, "secret.txt"), os.path.join(self.bob, "secretlink"))
        os.symlink("sub", os.path.join(self.bob, "inner"))
        self.passwords = {"bob": "bob-pw", "ann": "ann-pw", "cvadmin": "admin-pw"}
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\nann;%s;%s\n" % (
            self.hash_of("bob-pw"), self.bob, self.hash_of("ann-pw"), self.ann))
        self.folder.write("cvadmin/cfg/login.txt", self.hash_of("admin-pw") + "\n")

    @staticmethod
    def put_file(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def as_user(self, user, method, path, body=b"", destination=None):
        headers = {"Destination": destination} if destination else {}
        return self.ask(method, path, user, self.passwords[user], body=body, headers=headers)

    def test_links_out_of_a_user_folder_lead_nowhere_but_for_the_administrator(self):
        self.serve()
        base = "/webdav-users/bob/"
        refused = (
            ("GET", base + "link/secret.txt", None),
            ("GET", base + "secretlink", None),
            ("PROPFIND", base + "link/", None),
            ("PROPFIND", base + "link/secret.txt", None),
            ("PROPFIND", base + "secretlink", None),
            ("PUT", base + "link/planted.txt", None),
            ("PUT", base + "link/secret.txt", None),
            ("MKCOL", base + "link/made", None),
            ("COPY", base + "link/secret.txt", base + "stolen.txt"),
            ("COPY", base + "mine.txt", base + "link/planted.txt"),
            ("MOVE", base + "mine.txt", base + "link/moved.txt"),
            ("MOVE", base + "link/secret.txt", base + "taken.txt"),
            ("DELETE", base + "link/secret.txt", None),
        )
        for method, path, destination in refused:
            status, _ = self.as_user("bob", method, path, body=b"planted",
                                     destination=destination)
            self.assertEqual(status, 403, (method, path, destination))
        self.assertEqual(os.listdir(self.ann), ["secret.txt"])
        with open(os.path.join(self.ann, "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), b"ann's secret")
        self.assertEqual(sorted(os.listdir(self.bob)),
                         ["inner", "link", "mine.txt", "secretlink", "sub"])
        # Links that stay inside the folder are followed.
        self.assertEqual(self.as_user("bob", "GET", base + "inner/a.txt"), (200, b"bob's a"))
        self.assertEqual(self.as_user("bob", "PUT", base + "inner/b.txt", body=b"b")[0], 201)
        self.assertEqual(self.as_user("bob", "PROPFIND", base + "inner/")[0], 207)
        # The administrator's access follows links.
        self.assertEqual(self.as_user("cvadmin", "GET", base + "link/secret.txt"),
                         (200, b"ann's secret"))
        # A link itself may go: its target stays.
        self.assertEqual(self.as_user("bob", "DELETE", base + "secretlink")[0], 200)
        self.assertFalse(os.path.lexists(os.path.join(self.bob, "secretlink")))
        self.assertEqual(os.listdir(self.ann), ["secret.txt"])


class DiskFull(Server):
    """bob's folder and the access log on a tmpfs of 256 KiB, mounted in a mount namespace that
    this test process makes its own (a mount left behind by a killed test goes with it)."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs needs root")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0:
            raise unittest.SkipTest("no mount namespace: %s" % os.strerror(ctypes.get_errno()))
        if subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode:
            raise unittest.SkipTest("cannot make the mounts private")

    def setUp(self):
        super().setUp()
        self.full = os.path.join(self.folder.root, "full")
        os.makedirs(self.full)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.full],
                                capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % result.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.full], capture_output=True)
        self.bob = os.path.join(self.full, "bob")
        os.makedirs(self.bob)
        self.log = os.path.join(self.full, "access.log")
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\n" % (self.hash_of("bob-pw"), self.bob))
        self.folder.write("htdocs/page.html", "page")

    def fill(self):
        """Writes a filler file until the tmpfs has no page left."""
        with open(os.path.join(self.full, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"f" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)

    def test_uploads_answer_507_and_log_lines_are_whole_or_lost_and_counted(self):
        # One worker: the access-log lines are written in the order of the requests.
        self.serve(threads="1", init={"enableLog": "true", "logFile": self.log})
        dav = "/webdav-users/bob/"
        self.assertEqual(self.ask("PUT", dav + "doc.txt", "bob", "bob-pw", b"old content")[0],
                         201)
        self.assertEqual(self.ask("GET", "/page.html?before")[0], 200)
        # Both lines are out before the disk fills: the worker writes the PUT's line after its
        # answer, a moment later than the page's.
        # The loop writes its gathered lines when it is idle: the file may not exist yet.
        wait_until(lambda: os.path.exists(self.log) and "/page.html?before" in self.read_log()
                   and '"PUT %sdoc.txt HTTP/1.1" 201' % dav in self.read_log(), 30,
                   "no lines before")
        # The last page of the log gets exactly 10 free bytes, by a line of the test's own, so
        # that every later line fits in part only and writing it shows in the file's time.
        size = os.path.getsize(self.log)
        pad = (4096 - 10 - size % 4096) % 4096
        if pad < 8:
            pad += 4096
        with open(self.log, "ab") as f:
            f.write(b"#" + b"p" * (pad - 3) + b"\r\n")
        self.fill()
        written = os.stat(self.log).st_mtime_ns

        full_requests = ["/page.html?full%d" % i for i in range(5)]
        for path in full_requests:
            self.assertEqual(self.ask("GET", path), (200, b"page"))
        self.assertEqual(self.ask("PUT", dav + "doc.txt", "bob", "bob-pw", b"n" * 100000)[0], 507)
        self.assertEqual(self.ask("PUT", dav + "new.txt", "bob", "bob-pw", b"n" * 100000)[0], 507)
        self.assertEqual(self.ask("GET", dav + "doc.txt", "bob", "bob-pw"), (200, b"old content"))
        self.assertEqual(sorted(os.listdir(self.bob)), ["doc.txt"])
        wait_until(lambda: os.stat(self.log).st_mtime_ns != written, 10,
                   "no line was tried while the disk was full")
        self.assertNotIn("lines were lost", self.errors())

        os.remove(os.path.join(self.full, "filler"))
        after = ["/page.html?after%d" % i for i in range(3)]
        for path in after:
            self.assertEqual(self.ask("GET", path), (200, b"page"))
        # Each connection may be served by another loop, and each loop writes its lines when it
        # is idle: wait for every line, not for the last one.
        wait_until(lambda: all(path + " " in self.read_log() for path in after), 10,
                   "no line after")
        wait_until(lambda: "lines were lost" in self.errors(), 10, "no report of lost lines")

        text = self.read_log()
        self.assertTrue(text.endswith("\r\n"), repr(text[-40:]))
        lines = text.split("\r\n")[:-1]
        record = re.compile(r'^127\.0\.0\.1 - \S+ \[[^]]+\] "[A-Z]+ [^"]*" [0-9]{3} \S+ '
                            r'"[^"]*" "[^"]*"$')
        for line in lines:
            self.assertTrue(line.startswith("#pp") or record.match(line), repr(line))
        for path in after:
            self.assertEqual(sum(path + " " in line for line in lines), 1, path)
        # Every request made while the disk was full is in the log whole, or counted as lost.
        while_full = ['"GET %s HTTP/1.1" 200' % path for path in full_requests] + [
            '"PUT %sdoc.txt HTTP/1.1" 507' % dav, '"PUT %snew.txt HTTP/1.1" 507' % dav,
            '"GET %sdoc.txt HTTP/1.1" 200' % dav]
        logged = sum(1 for marker in while_full if any(marker in line for line in lines))
        lost = len(while_full) - logged
        report = re.findall(r"Access log %s: ([0-9]+) lines were lost while it could not be "
                            r"written \(No space left on device\)" % re.escape(self.log),
                            self.errors())
        self.assertEqual(report, [str(lost)])
        self.assertGreaterEqual(lost, 1)

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Settings(Server):
    def start_without_init(self, content):
        """Starts corvane_cmd with cfg/init.txt holding content (bytes) and the listener on the
        command line."""
        with open(self.folder.path("cfg/init.txt"), "wb") as f:
            f.write(content)
        self.folder.remove("log/error.log")
        self.folder.remove("log/status.log")
        self.process = self.folder.start("--http-host=127.0.0.1",
                                         "--http-port=%d" % self.folder.http_port, "--no-https")
        self.folder.wait_for_log("Listening on ", timeout=20)

    def test_without_a_document_path_the_document_folder_serves(self):
        self.folder.write("htdocs/index.html", "the documents")
        for content in (b"", b"\x7fELF\x02\x01\x01\x00\xff\xfe\x00junk=1\n", b"docPath=\n"):
            with self.subTest(content=content):
                self.start_without_init(content)
                try:
                    self.assertEqual(self.ask("GET", "/index.html"), (200, b"the documents"))
                    for path in ("/corvane_cmd", "/cfg/init.txt", "/htdocs/index.html"):
                        self.assertEqual(self.ask("GET", path)[0], 404, path)
                    self.assertIn("cfg/init.txt names no usable docPath: the document root is "
                                  "%s" % self.folder.path("htdocs"), self.errors())
                finally:
                    end_process(self.process)

    def test_a_settings_file_that_is_no_regular_file_is_refused(self):
        for name in ("cfg/init.txt", "cfg/speed.txt", "cfg/dns.txt"):
            with self.subTest(name=name):
                path = self.folder.path(name)
                saved = self.folder.read(name) if os.path.isfile(path) else None
                if os.path.exists(path):
                    os.remove(path)
                os.mkfifo(path)
                try:
                    code, _, _ = self.folder.run("--http-port=%d" % self.folder.http_port,
                                                 timeout=60)
                finally:
                    os.remove(path)
                    if saved is not None:
                        self.folder.write(name, saved)
                self.assertEqual(code, 1)
                self.assertIn("Cannot open file: %s (not a regular file)" % name, self.errors())
                self.folder.remove("log/error.log")


class Requests(Server):
    def test_a_missing_script_answers_404_before_anything_starts(self):
        python = shutil.which("python3")
        if python is None:
            self.skipTest("python3 is not installed")
        self.folder.write("cfg/cgi.txt", ".py;%s\n.sh;$\n" % python)
        self.folder.write("htdocs/present.py",
                          "print('Content-Type: text/plain')\nprint()\nprint('ran')\n")
        self.serve()
        self.assertEqual(self.ask("GET", "/present.py"), (200, b"ran\n"))
        for path in ("/missing.py", "/missing.sh", "/sub/missing.py/extra", "/Present.py"):
            status, body = self.ask("GET", path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(self.folder.dir.encode(), body, path)
        console = self.folder.output(self.process)
        self.assertEqual(console.count("Execute: "), 1, console)

    def test_a_pattern_at_the_match_limit_does_not_match_and_is_told_once(self):
        self.folder.write("htdocs/pos/.htaccess",
                          "RewriteEngine On\nRewriteRule ^(a|aa)+$ hit.html\n")
        self.folder.write("htdocs/neg/.htaccess",
                          "RewriteEngine On\nRewriteRule !^(a|aa)+$ hit.html\n")
        for folder in ("pos", "neg"):
            self.folder.write("htdocs/%s/hit.html" % folder, "hit")
        self.serve(htaccess_support="true")
        catastrophic = "a" * 60 + "!"
        for _ in range(3):
            for folder in ("pos", "neg"):
                # The rule does not apply either way: the file asked for is not there.
                self.assertEqual(self.ask("GET", "/%s/%s" % (folder, catastrophic))[0], 404)
        self.assertEqual(self.ask("GET", "/pos/aaaa"), (200, b"hit"))
        self.assertEqual(self.ask("GET", "/neg/other"), (200, b"hit"))
        errors = self.errors()
        for folder in ("pos", "neg"):
            lines = [line for line in errors.split("\r\n")
                     if "htdocs/%s/.htaccess (Line 2): RewriteRule: " % folder in line]
            self.assertEqual(len(lines), 1, errors)
            self.assertIn("the pattern is taken as not matching", lines[0])

    def test_other_http_major_versions_answer_505(self):
        self.folder.write("htdocs/index.html", "index")
        self.serve()
        for version, status in (("HTTP/1.1", 200), ("HTTP/1.0", 200), ("HTTP/2.0", 505),
                                ("HTTP/9.9", 505), ("HTTP/3", 505)):
            answer = raw_exchange(self.folder.http_port,
                                  b"GET /index.html %s\r\nHost: x\r\nConnection: close\r\n\r\n"
                                  % version.encode())
            self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), (version, answer[:80]))
            if status == 505:
                self.assertIn(b"Only HTTP/1.x is supported.", answer)


if __name__ == "__main__":
    unittest.main()
