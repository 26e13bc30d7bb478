"""corvane_cmd's event loops keep what they learned about files for a moment: a file that another
program replaces or removes is served new within the check interval, and one changed through
WebDAV is served new at once."""

import base64
import http.client
import os
import time
import unittest

from corvane_e2e import ProgramTestCase, set_keys, wait_until


class FileCache(ProgramTestCase):
    def setUp(self):
        super().setUp()
        # One event loop: every request meets the cache the earlier ones filled.
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                     event_loops="1", threads="2"))
        self.folder.write("cvadmin/cfg/login.txt", self.hash_of("admin-pw") + "\n")
        self.put_file("page.txt", b"first")
        self.process = self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port,
                                                     timeout=20)

    def tearDown(self):
        self.connection.close()
        super().tearDown()

    def put_file(self, name, data):
        """Puts a new file in place of htdocs/name, as a deployment does: written beside it,
        dated a minute back (a settled file, which the cache holds) and renamed over it."""
        path = self.folder.path("htdocs/" + name)
        fresh = path + ".new"
        with open(fresh, "wb") as f:
            f.write(data)
        old = time.time() - 60
        os.utime(fresh, (old, old))
        os.rename(fresh, path)

    def get(self, path):
        """(status, body) of a GET on the kept-alive connection."""
        self.connection.request("GET", path, headers={"Connection": "keep-alive"})
        response = self.connection.getresponse()
        return response.status, response.read()

    def test_a_replaced_file_is_served_new_within_the_check_interval(self):
        self.assertEqual(self.get("/page.txt"), (200, b"first"))
        self.assertEqual(self.get("/page.txt"), (200, b"first"))
        self.put_file("page.txt", b"second, longer")
        wait_until(lambda: self.get("/page.txt") == (200, b"second, longer"), 10,
                   "the replaced file was not served new")
        os.remove(self.folder.path("htdocs/page.txt"))
        wait_until(lambda: self.get("/page.txt")[0] == 404, 10,
                   "the removed file was still served")

    def test_a_file_changed_through_webdav_is_served_new_at_once(self):
        self.assertEqual(self.get("/page.txt"), (200, b"first"))
        login = "Basic " + base64.b64encode(b"cvadmin:admin-pw").decode()
        for body in (b"put through WebDAV", b"and once more"):
            dav = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
            try:
                dav.request("PUT", "/page.txt", body=body, headers={"Authorization": login})
                answer = dav.getresponse()
                answer.read()
                self.assertIn(answer.status, (200, 201, 204))
            finally:
                dav.close()
            self.assertEqual(self.get("/page.txt"), (200, body))
        dav = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
        try:
            dav.request("DELETE", "/page.txt", headers={"Authorization": login})
            dav.getresponse().read()
        finally:
            dav.close()
        self.assertEqual(self.get("/page.txt")[0], 404)


if __name__ == "__main__":
    unittest.main()
