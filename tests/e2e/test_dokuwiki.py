"""A real PHP application through "PHPFCGI": Debian's DokuWiki, copied into a test document root
with its own .htaccess and nice URLs on. The wiki is installed through its web installer, a page
is created and edited with form POSTs and read back through a rewritten URL, and a media file is
uploaded and fetched back through a rewritten URL."""

import html
import http.cookiejar
import os
import re
import shutil
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

from corvane_e2e import ProgramTestCase, set_keys

DOKUWIKI = "/usr/share/dokuwiki"
DOKUWIKI_CONF = "/etc/dokuwiki"
DOKUWIKI_DATA = "/var/lib/dokuwiki/data"

# A 1x1 PNG image.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")


def nice_url_htaccess():
    """DokuWiki's own .htaccess, unchanged but for its rewrite rules for nice URLs, which are
    switched on as its comments say (its <Files ~> block and the <IfModule> blocks for Apache 2.2
    and 2.4 stay as shipped)."""
    with open(os.path.join(DOKUWIKI, ".htaccess.dist")) as f:
        text = f.read()
    rules = []
    on = False
    for line in text.splitlines():
        if line.startswith("#RewriteEngine on"):
            on = True
        if on and line.startswith("#Rewrite") and "RewriteBase" not in line:
            line = line[1:]
        if line.startswith("#RewriteRule ^index.php$"):
            on = False
        rules.append(line)
    return "\n".join(rules) + "\n"


def multipart(fields, files):
    """(body, content type) of a multipart/form-data form."""
    boundary = "----corvane" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                      % (boundary, name, value)).encode())
    for name, (filename, data, kind) in files.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                      'Content-Type: %s\r\n\r\n' % (boundary, name, filename, kind)).encode()
                     + data + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def hidden_fields(page, form_id):
    """The hidden inputs of the form with that id."""
    form = re.search(r'<form[^>]*id="%s".*?</form>' % form_id, page, re.S)
    assert form, "form %s not found" % form_id
    fields = {}
    for tag in re.findall(r"<input[^>]*>", form.group(0)):
        if 'type="hidden"' in tag:
            name = re.search(r'name="([^"]*)"', tag).group(1)
            value = re.search(r'value="([^"]*)"', tag)
            fields[html.unescape(name)] = html.unescape(value.group(1)) if value else ""
    return fields


class DokuWikiTest(ProgramTestCase):
    # The handler of ".php" in cfg/cgi.txt.
    HANDLER = "PHPFCGI"

    def setUp(self):
        super().setUp()
        if not os.path.isfile(os.path.join(DOKUWIKI, "doku.php")):
            self.skipTest("Debian's dokuwiki is not installed (tools/install-deps installs it)")
        self.root = os.path.join(self.folder.root, "wiki")
        self.copy_wiki()
        self.folder.write("cfg/init.txt",
                          set_keys(self.folder.read("cfg/init.txt"), docPath=self.root))
        self.folder.write("cfg/cgi.txt", ".php;%s\n" % self.HANDLER)
        self.folder.write("cfg/php.ini", "display_errors=Off\nlog_errors=On\n"
                          "max_execution_time=30\nupload_max_filesize=8M\npost_max_size=16M\n")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                    threads="4", fcgi_gateway_timeout="30000"))
        # The pool's sockets live inside the test's folder, which the clean-up removes.
        self.folder.start(env=dict(os.environ, TMPDIR=self.folder.root))
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port
        jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))

    def copy_wiki(self):
        """The program with its links resolved, its configuration without the files the
        installer writes, its data folder, and a preload that points it at both."""
        shutil.copytree(DOKUWIKI, self.root, symlinks=False)
        conf = os.path.join(self.root, "conf")
        os.makedirs(conf)
        for name in os.listdir(DOKUWIKI_CONF):
            source = os.path.join(DOKUWIKI_CONF, name)
            if name in ("local.php", "users.auth.php", "acl.auth.php") or os.path.islink(source):
                continue
            if os.path.isfile(source):
                shutil.copy(source, conf)
        data = os.path.join(self.root, "data")
        shutil.copytree(DOKUWIKI_DATA, data, symlinks=False)
        with open(os.path.join(conf, "dokuwiki.php")) as f:
            settings = f.read().replace("'/var/lib/dokuwiki/data'", repr(data))
        with open(os.path.join(conf, "dokuwiki.php"), "w") as f:
            f.write(settings)
        with open(os.path.join(conf, "local.protected.php"), "w") as f:
            f.write("<?php\n$conf['userewrite'] = 1;\n")
        with open(os.path.join(self.root, "inc", "preload.php"), "w") as f:
            f.write("<?php\nif (!defined('DOKU_CONF')) define('DOKU_CONF', "
                    "dirname(__DIR__) . '/conf/');\n")
        with open(os.path.join(self.root, ".htaccess"), "w") as f:
            f.write(nice_url_htaccess())

    def request(self, path, data=None, content_type=None):
        """(status, final URL, body text) of a request; redirects are followed."""
        headers = {"Content-Type": content_type} if content_type else {}
        if isinstance(data, dict):
            data = urllib.parse.urlencode(data).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(self.base + path, data=data, headers=headers)
        try:
            with self.opener.open(req, timeout=60) as reply:
                return reply.status, reply.geturl(), reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.geturl(), e.read()

    def text(self, path, data=None, content_type=None):
        status, url, body = self.request(path, data, content_type)
        self.assertEqual(status, 200, "%s: %s" % (path, body[:2000]))
        return body.decode("utf-8", "replace")

    def install(self):
        page = self.text("/install.php")
        self.assertIn('name="d[title]"', page)
        done = self.text("/install.php", {
            "l": "en", "d[title]": "Corvane Wiki", "d[acl]": "on", "d[superuser]": "admin",
            "d[fullname]": "Wiki Admin", "d[email]": "admin@example.test",
            "d[password]": "Sup3r-secret", "d[confirm]": "Sup3r-secret", "d[policy]": "0",
            "d[license]": "cc-by-sa", "submit": ""})
        self.assertTrue(os.path.isfile(os.path.join(self.root, "conf", "local.php")), done[:3000])
        with open(os.path.join(self.root, "conf", "local.php")) as f:
            self.assertIn("Corvane Wiki", f.read())

    def save_page(self, page_id, wikitext, summary):
        editor = self.text("/doku.php?id=%s&do=edit" % page_id)
        fields = hidden_fields(editor, "dw__editform")
        fields.update({"wikitext": wikitext, "summary": summary, "do[save]": "Save"})
        self.text("/doku.php", fields)

    def test_install_edit_read_back_and_upload(self):
        # The stock file's <Files ~> block keeps its own files from being read.
        for path in ("/VERSION", "/.htaccess"):
            self.assertEqual(self.request(path)[0], 403, path)
        self.install()

        self.save_page("playground:corvane", "====== Served by Corvane ======\n\nFirst text.\n",
                       "created")
        self.save_page("playground:corvane",
                       "====== Served by Corvane ======\n\nEdited **through** PHPFCGI.\n", "edited")
        with open(os.path.join(self.root, "data", "pages", "playground", "corvane.txt")) as f:
            self.assertIn("Edited **through** PHPFCGI.", f.read())

        # The nice URL goes through the .htaccess rewrite to doku.php?id=...
        page = self.text("/playground:corvane")
        self.assertIn("Served by Corvane", page)
        self.assertIn("Edited <strong>through</strong> PHPFCGI.", page)
        self.assertIn("Edited **through** PHPFCGI.", self.text("/_export/raw/playground:corvane"))

        manager = self.text("/lib/exe/mediamanager.php?ns=playground")
        fields = hidden_fields(manager, "dw__upload")
        fields["mediaid"] = "pixel.png"
        body, kind = multipart(fields, {"upload": ("pixel.png", PNG, "image/png")})
        self.text("/lib/exe/mediamanager.php", body, kind)
        stored = os.path.join(self.root, "data", "media", "playground", "pixel.png")
        self.assertTrue(os.path.isfile(stored), "the upload was not stored")
        status, _, image = self.request("/_media/playground:pixel.png")
        self.assertEqual(status, 200)
        self.assertEqual(image, PNG)


if __name__ == "__main__":
    unittest.main()
