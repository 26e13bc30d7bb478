"""corvane_cmd as a WebDAV server, spoken to over raw HTTP: logins and refusals per user, the
administrator's views, PROPFIND answers (hrefs, names, dates), PUT (new, replaced, empty, broken
off), MKCOL, DELETE with and without deleteRecursive, COPY and MOVE (existing targets, a folder
into itself, destinations of other hosts and users, with and without Host), symbolic links in
trees, OPTIONS and the access log's user."""

import base64
import email.utils
import http.client
import os
import re
import socket
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from corvane_e2e import ProgramTestCase, raw_exchange, set_keys

DAV = "{DAV:}"


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = body

    def responses(self):
        """(href, {property name: element}) of each <d:response>, in order."""
        root = ET.fromstring(self.body)
        result = []
        for response in root.findall(DAV + "response"):
            props = {}
            for prop in response.iter(DAV + "prop"):
                for child in prop:
                    props[child.tag[len(DAV):]] = child
            result.append((response.find(DAV + "href").text, props))
        return result


class WebDAVServer(ProgramTestCase):
    USERS = {"bob": "bob-pw", "ann": "ann-pw", "cvadmin": "admin-pw"}

    def setUp(self):
        super().setUp()
        self.homes = {name: self.folder.path("users/" + name) for name in ("bob", "ann")}
        for home in self.homes.values():
            os.makedirs(home)
        self.folder.write("htdocs/page.html", "<p>page</p>")
        self.folder.write("cfg/ftpuser.txt", "".join(
            "%s;%s;%s\n" % (name, self.hash_of(self.USERS[name]), self.homes[name])
            for name in ("bob", "ann")))
        self.folder.write("cvadmin/cfg/login.txt", self.hash_of("admin-pw") + "\n")

    def serve(self, recursive=True, init=None):
        self.folder.write("cfg/webdav.txt", "deleteRecursive=%s\n" % str(recursive).lower())
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                     threads="3"))
        if init:
            self.folder.write("cfg/init.txt", set_keys(self.folder.read("cfg/init.txt"), **init))
        self.process = self.folder.start("--loglevel=2")
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

    def console(self):
        """What the program printed (its notices of level 2 included)."""
        return self.folder.output(self.process)

    def dav(self, method, path, user=None, body=b"", headers=None):
        """One request on a connection of its own (an idle keep-alive connection would hold one
        of the few workers)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
        try:
            all_headers = dict(headers or {})
            if user is not None:
                all_headers["Authorization"] = basic(user, self.USERS.get(user, "wrong"))
            connection.request(method, urllib.parse.quote(path), body=body, headers=all_headers)
            response = connection.getresponse()
            return Answer(response, response.read())
        finally:
            connection.close()

    def home(self, user, name=""):
        return os.path.join(self.homes[user], name)

    def write(self, path, data=b"x"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class Properties(WebDAVServer):
    def test_logins_and_views_per_user(self):
        self.write(self.home("bob", "note.txt"))
        self.serve()
        cases = (
            # method, path, user, status
            ("PROPFIND", "/", None, 401),
            ("PROPFIND", "/", "mallory", 401),
            ("PROPFIND", "/webdav-users/bob/", "ann", 401),   # the folder's own login decides
            ("PROPFIND", "/webdav-users/bob/", "bob", 207),
            ("PROPFIND", "/WebDAV-Users/bob/", "bob", 207),
            ("PROPFIND", "/webdav-users/bob/", "cvadmin", 207),
            ("PROPFIND", "/page.html", "bob", 403),
            ("PROPFIND", "/page.html", "cvadmin", 207),
            ("PROPPATCH", "/page.html", "bob", 403),
            ("PROPPATCH", "/webdav-users/bob/note.txt", "bob", 207),
            ("PROPFIND", "/webdav-users/bob/missing.txt", "bob", 404),
            ("PUT", "/page.html", "bob", 403),
            ("MKCOL", "/webdav-users/new", "bob", 403),
            ("MKCOL", "/webdav-users/new", "cvadmin", 403),
            ("DELETE", "/webdav-users/bob/", "bob", 403),
            ("DELETE", "/", "cvadmin", 403),
            ("MOVE", "/webdav-users/bob/", "bob", 403),
        )
        for method, path, user, status in cases:
            answer = self.dav(method, path, user)
            self.assertEqual(answer.status, status, (method, path, user))
            if status == 401 and path == "/":
                self.assertEqual(answer.headers["www-authenticate"],
                                 'Basic realm="Login for WebDAV required"')
        self.assertEqual(self.read(self.folder.path("htdocs/page.html")), b"<p>page</p>")
        self.assertIn("WebDAV resource not found: %s, MimeType=text/plain"
                      % self.home("bob", "missing.txt"), self.console())

    def test_root_and_collection_views(self):
        os.utime(self.home("ann"), (1700000000, 1700000000))
        os.utime(self.home("bob"), (1600000000, 1600000000))
        self.serve()
        bob_root = self.dav("PROPFIND", "/", "bob")
        self.assertEqual(bob_root.status, 207)
        self.assertEqual(bob_root.headers["connection"], "close")
        self.assertEqual(bob_root.headers["content-type"], 'application/xml; charset="utf-8"')
        [(href, props)] = bob_root.responses()
        self.assertEqual(href, "/webdav-users/")
        self.assertEqual(props["getlastmodified"].text, email.utils.formatdate(1600000000,
                                                                               usegmt=True))
        admin_root = self.dav("PROPFIND", "/", "cvadmin").responses()
        self.assertEqual([href for href, _ in admin_root[:2]], ["/webdav-users/", "/"])
        self.assertEqual(admin_root[0][1]["getlastmodified"].text,
                         email.utils.formatdate(1700000000, usegmt=True))
        self.assertIn("/page.html", [href for href, _ in admin_root])
        for user, expected in (("bob", ["/webdav-users/bob/"]),
                               ("cvadmin", ["/webdav-users/bob/", "/webdav-users/ann/"])):
            answer = self.dav("PROPFIND", "/webdav-users/", user)
            self.assertEqual(answer.status, 207, user)
            self.assertEqual([href for href, _ in answer.responses()], expected, user)

    def test_listing_hrefs_names_types_and_depth(self):
        names = ["a b.txt", "\u00fcn\u00efc\u00f6de.txt", "x]]>&<y.txt", "Foo.TXT"]
        for name in names:
            self.write(self.home("bob", "docs/" + name), b"12345")
        os.makedirs(self.home("bob", "docs/sub"))
        os.symlink(self.home("bob", "docs/sub"), self.home("bob", "docs/linked"))
        self.write(os.path.join(os.fsencode(self.home("bob", "docs")), b"bad\xff.bin"))
        os.utime(self.home("bob", "docs/a b.txt"), (1500000000, 1500000000))
        self.serve()
        for path in ("/webdav-users/bob/docs", "/webdav-users/bob/docs/"):
            answer = self.dav("PROPFIND", path, "bob", headers={"Depth": "1"})
            self.assertEqual(answer.status, 207)
            listed = {urllib.parse.unquote(href): props for href, props in answer.responses()}
            base = "/webdav-users/bob/docs/"
            self.assertEqual(sorted(listed), sorted([base] + [base + n for n in names]
                                                    + [base + "sub/", base + "linked/"]), path)
            for href, props in answer.responses():
                self.assertTrue(href.startswith("/webdav-users/bob/docs/"), href)
                self.assertNotIn(" ", href)
            for name in names:
                props = listed[base + name]
                self.assertEqual(props["displayname"].text, name)
                self.assertEqual(props["getcontentlength"].text, "5")
                self.assertEqual(props["resourcetype"].find(DAV + "collection"), None)
            self.assertEqual(listed[base + "a b.txt"]["getcontenttype"].text, "text/plain")
            self.assertEqual(listed[base + "a b.txt"]["getlastmodified"].text,
                             email.utils.formatdate(1500000000, usegmt=True))
            self.assertIsNotNone(listed[base + "sub/"]["resourcetype"].find(DAV + "collection"))
        only_self = self.dav("PROPFIND", "/webdav-users/bob/docs/", "bob", headers={"Depth": "0"})
        self.assertEqual([href for href, _ in only_self.responses()], ["/webdav-users/bob/docs/"])
        linked = self.dav("PROPFIND", "/webdav-users/bob/docs/linked", "bob",
                          headers={"Depth": "0"}).responses()
        self.assertEqual(linked[0][0], "/webdav-users/bob/docs/linked/")
        self.assertIsNotNone(linked[0][1]["resourcetype"].find(DAV + "collection"))
        single = self.dav("PROPFIND", "/webdav-users/bob/docs/a b.txt", "bob").responses()
        self.assertEqual([(href, props["displayname"].text) for href, props in single],
                         [("/webdav-users/bob/docs/a%20b.txt", "a b.txt")])

    def test_a_large_property_body_is_not_kept_and_proppatch_changes_nothing(self):
        self.write(self.home("bob", "note.txt"), b"note")
        self.serve()
        big = b"<?xml version='1.0'?><propfind xmlns='DAV:'><allprop/></propfind>" + b" " * 3000000
        answer = self.dav("PROPFIND", "/webdav-users/bob/", "bob", body=big)
        self.assertEqual(answer.status, 207)
        patch = self.dav("PROPPATCH", "/webdav-users/bob/note.txt", "bob",
                         body=b"<propertyupdate xmlns='DAV:'><set><prop><x>1</x></prop></set>"
                              b"</propertyupdate>")
        self.assertEqual(patch.status, 207)
        self.assertEqual(patch.responses()[0][0], "/webdav-users/bob/note.txt")
        self.assertEqual(sorted(os.listdir(self.home("bob"))), ["note.txt"])

    def test_options_names_dav_on_webdav_paths_only(self):
        self.serve()
        for path, dav in (("/webdav-users/bob/", "1"), ("/", "1"), ("/cvadmin/", None)):
            answer = self.dav("OPTIONS", path, "bob")
            self.assertEqual(answer.status, 200, path)
            self.assertEqual(answer.headers.get("dav"), dav, path)
            self.assertIn("PROPFIND", answer.headers["allow"])

    def test_the_access_log_names_the_webdav_user(self):
        self.serve(init={"enableLog": "true"})
        self.assertEqual(self.dav("PROPFIND", "/webdav-users/bob/", "bob").status, 207)
        self.assertEqual(self.dav("GET", "/page.html").status, 200)
        deadline = time.monotonic() + 30
        while self.folder.read("log/access.log").count("\n") < 2:
            self.assertLess(time.monotonic(), deadline, "access log lines missing")
            time.sleep(0.05)
        # Two workers write the lines, in either order.
        lines = sorted(self.folder.read("log/access.log").splitlines(), key=lambda l: "GET" in l)
        self.assertRegex(lines[0], r'^127\.0\.0\.1 - bob \[.*"PROPFIND /webdav-users/bob/ ')
        self.assertRegex(lines[1], r'^127\.0\.0\.1 - - \[.*"GET /page.html ')


class Files(WebDAVServer):
    def test_put_creates_replaces_keeps_case_and_refuses_what_it_cannot_write(self):
        self.write(self.home("bob", "old.txt"), b"old content")
        os.chmod(self.home("bob", "old.txt"), 0o640)
        os.makedirs(self.home("bob", "folder"))
        self.serve()
        cases = (
            # path, body, status
            ("/webdav-users/bob/new.txt", b"new", 201),
            ("/webdav-users/bob/old.txt", b"replaced", 201),
            ("/webdav-users/bob/Foo.TXT", b"upper", 201),
            ("/webdav-users/bob/empty.txt", b"", 201),
            ("/webdav-users/bob/a.php/b.txt", b"php", 409),   # no folder a.php
            ("/webdav-users/bob/missing/x.txt", b"x", 409),
            ("/webdav-users/bob/folder", b"x", 409),
            ("/webdav-users/bob/", b"x", 409),
        )
        for path, body, status in cases:
            started = time.monotonic()
            answer = self.dav("PUT", path, "bob", body=body)
            self.assertEqual(answer.status, status, path)
            self.assertLess(time.monotonic() - started, 5, path)
        self.assertEqual(self.read(self.home("bob", "new.txt")), b"new")
        self.assertEqual(self.read(self.home("bob", "old.txt")), b"replaced")
        self.assertEqual(os.stat(self.home("bob", "old.txt")).st_mode & 0o777, 0o640)
        self.assertEqual(self.read(self.home("bob", "Foo.TXT")), b"upper")
        self.assertFalse(os.path.exists(self.home("bob", "foo.txt")))
        self.assertEqual(self.read(self.home("bob", "empty.txt")), b"")
        self.assertFalse(os.path.exists(self.home("bob", "a.php")))
        self.assertEqual(sorted(os.listdir(self.home("bob"))),
                         ["Foo.TXT", "empty.txt", "folder", "new.txt", "old.txt"])
        self.assertIn("Cannot create WebDAV resource: %s" % self.home("bob", "missing/x.txt"),
                      self.console())

    def test_a_refused_put_drops_its_body_and_the_connection_goes_on(self):
        self.serve()
        connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
        self.addCleanup(connection.close)
        auth = {"Authorization": basic("bob", "bob-pw")}
        connection.request("PUT", "/page.html", body=b"y" * 10000, headers=auth)
        refused = connection.getresponse()
        refused.read()
        self.assertEqual(refused.status, 403)
        connection.request("PUT", "/webdav-users/bob/after.txt", body=b"after", headers=auth)
        self.assertEqual(connection.getresponse().status, 201)
        self.assertEqual(self.read(self.home("bob", "after.txt")), b"after")
        self.assertEqual(self.read(self.folder.path("htdocs/page.html")), b"<p>page</p>")

    def files_open_in(self, folder):
        """The files of folder that the server holds open (its upload in progress)."""
        fds = "/proc/%d/fd" % self.process.pid
        found = []
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith(folder + "/"):
                found.append(target)
        return found

    def wait_until(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.02)

    def test_a_put_broken_off_halfway_leaves_the_old_file_whole(self):
        old = os.urandom(10 << 20)
        self.write(self.home("bob", "big.bin"), old)
        self.serve()
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=20) as s:
            s.sendall(("PUT /webdav-users/bob/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                       "Authorization: %s\r\nContent-Length: %d\r\n\r\n"
                       % (basic("bob", "bob-pw"), 10 << 20)).encode())
            s.sendall(b"z" * (5 << 20))
            # The server is writing the upload when the client goes away.
            self.wait_until(lambda: self.files_open_in(self.homes["bob"]), "upload never started")
        # The close is seen when it comes, not at a time-out of the connection.
        self.wait_until(lambda: not self.files_open_in(self.homes["bob"]), "upload never ended",
                        timeout=5)
        self.assertEqual(os.listdir(self.home("bob")), ["big.bin"])
        self.assertEqual(self.read(self.home("bob", "big.bin")), old)
        self.assertEqual(self.dav("PUT", "/webdav-users/bob/big.bin", "bob", body=b"ok").status,
                         201)
        self.assertEqual(self.read(self.home("bob", "big.bin")), b"ok")

    def test_mkcol_and_delete(self):
        outside = self.folder.path("outside")
        self.write(os.path.join(outside, "keep.txt"), b"keep")
        self.write(self.home("bob", "tree/a/b/file.txt"))
        os.symlink(outside, self.home("bob", "tree/a/link-to-outside"))
        os.symlink(outside, self.home("bob", "dirlink"))
        self.write(self.home("bob", "file.txt"))
        os.makedirs(self.home("bob", "empty"))
        self.serve()
        cases = (
            ("MKCOL", "/webdav-users/bob/made", 201),
            ("MKCOL", "/webdav-users/bob/made", 409),
            ("MKCOL", "/webdav-users/bob/no/parent", 409),
            ("MKCOL", "/webdav-users/bob/Made", 201),
            ("DELETE", "/webdav-users/bob/file.txt", 200),
            ("DELETE", "/webdav-users/bob/nothing.txt", 200),
            ("DELETE", "/webdav-users/bob/empty", 200),
            ("DELETE", "/webdav-users/bob/dirlink", 200),
            ("DELETE", "/webdav-users/bob/tree", 200),
        )
        for method, path, status in cases:
            self.assertEqual(self.dav(method, path, "bob").status, status, (method, path))
        self.assertEqual(sorted(os.listdir(self.home("bob"))), ["Made", "made"])
        self.assertEqual(self.read(os.path.join(outside, "keep.txt")), b"keep")
        self.assertIn("Cannot create WebDAV directory: %s" % self.home("bob", "made"),
                      self.console())

    def test_delete_of_a_folder_with_content_needs_delete_recursive(self):
        self.write(self.home("bob", "full/x.txt"))
        self.serve(recursive=False)
        self.assertEqual(self.dav("DELETE", "/webdav-users/bob/full", "bob").status, 409)
        self.assertTrue(os.path.exists(self.home("bob", "full/x.txt")))
        self.assertIn("Cannot remove WebDAV resource: %s" % self.home("bob", "full"),
                      self.console())


class CopyMove(WebDAVServer):
    def destination(self, path):
        return {"Destination": "http://127.0.0.1:%d%s" % (self.folder.http_port,
                                                           urllib.parse.quote(path))}

    def test_copy_and_move_never_replace_and_stay_in_the_users_folder(self):
        self.write(self.home("bob", "a.txt"), b"A")
        self.write(self.home("bob", "b.txt"), b"B")
        self.write(self.home("bob", "tree/x/y.txt"), b"Y")
        self.write(self.home("ann", "ann.txt"), b"ann")
        self.serve()
        u = "/webdav-users/bob/"
        port = self.folder.http_port
        cases = (
            ("COPY", u + "a.txt", self.destination(u + "a copy.txt"), 201),
            ("COPY", u + "a.txt", self.destination(u + "b.txt"), 409),
            ("MOVE", u + "a.txt", self.destination(u + "b.txt"), 409),
            ("COPY", u + "a.txt", {"Destination": u + "bare.txt"}, 201),
            ("COPY", u + "a.txt", {"Destination": "http://LOCALHOST:%d%sx" % (port, u)}, 502),
            ("COPY", u + "a.txt", {"Destination": "http://other.test%sx" % u}, 502),
            ("COPY", u + "a.txt", {"Destination": "http://127.0.0.1%sx" % u}, 502),
            ("COPY", u + "a.txt", {}, 400),
            ("COPY", u + "a.txt", self.destination("/webdav-users/ann/stolen.txt"), 403),
            ("COPY", u + "a.txt", self.destination("/webdav-users/x.txt"), 403),
            ("COPY", u + "a.txt", self.destination("/page2.html"), 403),
            ("COPY", u + "a.txt", {"Destination": "/a/../../../etc/x"}, 400),
            # A destination longer than the system's path limit.
            ("COPY", u + "a.txt", self.destination(u + "/".join(["d" * 250] * 17)), 414),
            ("MOVE", u + "a.txt", self.destination(u + "/".join(["d" * 250] * 17)), 414),
            ("COPY", u + "missing.txt", self.destination(u + "m.txt"), 404),
            ("COPY", u + "tree", self.destination(u + "tree/inner"), 409),
            ("COPY", u + "tree", self.destination(u + "treeb"), 201),
            ("MOVE", u + "treeb", self.destination(u + "moved/"), 201),
            ("MOVE", u + "b.txt", self.destination(u + "Renamed.txt"), 201),
        )
        for method, path, headers, status in cases:
            answer = self.dav(method, path, "bob", headers=headers)
            self.assertEqual(answer.status, status, (method, path, headers))
        home = self.home("bob")
        self.assertEqual(self.read(self.home("bob", "a copy.txt")), b"A")
        self.assertEqual(self.read(self.home("bob", "a.txt")), b"A")
        self.assertEqual(self.read(self.home("bob", "bare.txt")), b"A")
        self.assertEqual(self.read(self.home("bob", "Renamed.txt")), b"B")
        self.assertEqual(self.read(self.home("bob", "moved/x/y.txt")), b"Y")
        self.assertFalse(os.path.exists(self.home("bob", "treeb")))
        self.assertFalse(os.path.exists(self.home("bob", "tree/inner")))
        self.assertFalse(os.path.exists(self.home("ann", "stolen.txt")))
        self.assertFalse(os.path.exists(self.folder.path("htdocs/page2.html")))
        self.assertFalse(os.path.exists("/etc/x"))
        self.assertIn("Cannot move WebDAV resource: %s to %s"
                      % (os.path.join(home, "a.txt"), os.path.join(home, "b.txt")),
                      self.console())

    def test_without_host_the_destination_must_name_this_server(self):
        # An HTTP/1.0 client need not send Host: the Destination's host is then compared with
        # the server's own names at the port the client reached.
        self.write(self.home("bob", "a.txt"), b"A")
        self.serve()
        u = "/webdav-users/bob/"
        port = self.folder.http_port
        cases = (
            ("http://127.0.0.1:%d%sb.txt" % (port, u), 201),
            ("http://localhost:%d%sc.txt" % (port, u), 201),
            ("http://127.0.0.1:%d%sd.txt" % (port + 1, u), 502),
            ("http://127.0.0.1%se.txt" % u, 502),
            ("http://other.test:%d%sf.txt" % (port, u), 502),
        )
        for destination, status in cases:
            with self.subTest(destination=destination):
                answer = raw_exchange(port, ("COPY %sa.txt HTTP/1.0\r\nAuthorization: %s\r\n"
                                             "Destination: %s\r\n\r\n"
                                             % (u, basic("bob", "bob-pw"), destination)).encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:60])
        self.assertEqual(sorted(os.listdir(self.home("bob"))), ["a.txt", "b.txt", "c.txt"])

    def test_the_servers_own_folders_are_no_destination_even_for_the_administrator(self):
        self.serve(init={"docPath": self.folder.dir})
        cases = (
            ("COPY", "/htdocs/page.html", {"Destination": "/cfg/copied.txt"}, 403),
            ("MOVE", "/htdocs/page.html", {"Destination": "/log/moved.txt"}, 403),
            ("COPY", "/htdocs/page.html", {"Destination": "/cvadmin/cfg/x.txt"}, 403),
            ("PUT", "/cfg/new.txt", {}, 403),
            ("PROPFIND", "/cfg/", {}, 403),
            ("COPY", "/htdocs/page.html", {"Destination": "/htdocs/copy.html"}, 201),
        )
        for method, path, headers, status in cases:
            answer = self.dav(method, path, "cvadmin", body=b"x" if method == "PUT" else b"",
                              headers=headers)
            self.assertEqual(answer.status, status, (method, path, headers))
        self.assertFalse(self.folder.exists("cfg/copied.txt"))
        self.assertFalse(self.folder.exists("cfg/new.txt"))
        self.assertFalse(self.folder.exists("log/moved.txt"))
        self.assertTrue(self.folder.exists("htdocs/page.html"))
        self.assertTrue(self.folder.exists("htdocs/copy.html"))

    def test_trees_copy_links_as_links_and_admin_copies_between_users(self):
        outside = self.folder.path("outside")
        self.write(os.path.join(outside, "secret.txt"), b"secret")
        self.write(self.home("bob", "tree/f.txt"), b"F")
        os.symlink(outside, self.home("bob", "tree/dirlink"))
        os.symlink(os.path.join(outside, "secret.txt"), self.home("bob", "tree/filelink"))
        self.serve()
        answer = self.dav("COPY", "/webdav-users/bob/tree", "bob",
                          headers={"Destination": "/webdav-users/bob/copy"})
        self.assertEqual(answer.status, 201)
        copy = self.home("bob", "copy")
        self.assertEqual(sorted(os.listdir(copy)), ["dirlink", "f.txt", "filelink"])
        self.assertEqual(os.readlink(os.path.join(copy, "dirlink")), outside)
        self.assertEqual(os.readlink(os.path.join(copy, "filelink")),
                         os.path.join(outside, "secret.txt"))
        admin = self.dav("COPY", "/webdav-users/bob/tree/f.txt", "cvadmin",
                         headers={"Destination": "/webdav-users/ann/from-bob.txt"})
        self.assertEqual(admin.status, 201)
        self.assertEqual(self.read(self.home("ann", "from-bob.txt")), b"F")
        self.assertEqual(self.dav("DELETE", "/webdav-users/bob/copy", "bob").status, 200)
        self.assertEqual(self.read(os.path.join(outside, "secret.txt")), b"secret")
        self.assertFalse(os.path.exists(copy))


if __name__ == "__main__":
    unittest.main()
