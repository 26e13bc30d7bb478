"""Real WebDAV clients against a user's folder of corvane_cmd: the litmus suite (groups basic,
copymove, props and http; the checks that need what this server does not offer are listed with
their reason), a scripted cadaver session, and rclone syncing a tree of 300 files, PHP scripts
among them, up and down again."""

import os
import random
import re
import shutil
import subprocess
import unittest

from corvane_e2e import ProgramTestCase, set_keys

# The litmus checks that fail by design, by group, with the reason:
LITMUS_FAILURES = {
    # DELETE of a missing resource succeeds; a MKCOL body is read and ignored.
    "basic": {"8. delete_null", "14. mkcol_with_body"},
    # No Overwrite header support: an existing target is never replaced and answers 409 where
    # RFC 4918 wants 412 (Overwrite: F) or a replacement (Overwrite: T). copy_shallow then trips
    # over the collection copy_coll had to leave behind.
    "copymove": {"4. copy_overwrite", "7. copy_coll", "8. copy_shallow", "9. move",
                 "10. move_coll"},
    # Request bodies are not parsed (no 400 for malformed XML) and PROPPATCH stores no
    # property, so every read-back of a dead property fails.
    "props": {"2. propfind_invalid", "3. propfind_invalid2", "7. propget", "10. propget",
              "12. propget", "14. propget", "16. propget", "18. propget", "20. propget",
              "27. propget"},
    "http": set(),
}

# "<n>. <name>.... <outcome>", where warnings may stand between the name and its outcome.
CHECK = re.compile(r"(\d+\. \w+)\.{2,} .*?\b(pass|FAIL|SKIPPED)\b", re.S)


class WebDAVClients(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.home = self.folder.path("users/bob")
        os.makedirs(self.home)
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\n" % (self.hash_of("bob-pw"), self.home))
        self.folder.write("cfg/webdav.txt", "deleteRecursive=true\n")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                     threads="6"))
        self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.url = "http://127.0.0.1:%d/webdav-users/bob/" % self.folder.http_port
        self.work = os.path.join(self.folder.root, "client")
        os.makedirs(self.work)

    def tool(self, name):
        path = shutil.which(name)
        if path is None:
            self.skipTest("%s is not installed (tools/install-deps)" % name)
        return path

    def test_litmus_groups_pass_but_for_what_is_not_offered(self):
        litmus = self.tool("litmus")
        for group, expected in LITMUS_FAILURES.items():
            result = subprocess.run([litmus, self.url, "bob", "bob-pw"], cwd=self.work,
                                    env=dict(os.environ, TESTS=group), capture_output=True,
                                    timeout=120)
            out = result.stdout.decode("utf-8", "replace")
            checks = CHECK.findall(out)
            self.assertGreater(len(checks), 3, out)
            failed = {name for name, outcome in checks if outcome != "pass"}
            self.assertEqual(failed, expected, "%s:\n%s" % (group, out))

    def test_cadaver_session(self):
        cadaver = self.tool("cadaver")
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write("machine 127.0.0.1 login bob password bob-pw\n")
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        with open(os.path.join(self.work, "local.txt"), "w") as f:
            f.write("hello cadaver\n")
        script = ("put local.txt\nmkcol dir\ncopy local.txt dir/copy.txt\n"
                  "move local.txt moved.txt\nls dir\nget moved.txt got.txt\n"
                  "delete dir/copy.txt\nrmcol dir\nls\nquit\n")
        result = subprocess.run([cadaver, self.url], input=script.encode(), cwd=self.work,
                                env=dict(os.environ, HOME=home), capture_output=True,
                                timeout=60)
        out = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, out)
        self.assertEqual(out.count("succeeded"), 9, out)
        self.assertRegex(out, r"copy\.txt\s+14 ")
        with open(os.path.join(self.work, "got.txt")) as f:
            self.assertEqual(f.read(), "hello cadaver\n")
        self.assertEqual(os.listdir(self.home), ["moved.txt"])

    def test_rclone_syncs_a_tree_and_finds_no_difference(self):
        rclone = self.tool("rclone")
        source = os.path.join(self.work, "tree")
        rng = random.Random(17)

        def path_of(i):
            # Every fifth file is a PHP script: the backup of a PHP site.
            return os.path.join(source, "d%d" % (i % 7), "e %d" % (i % 3),
                                "f%03d \u00e4.%s" % (i, "php" if i % 5 == 0 else "txt"))

        for i in range(300):
            os.makedirs(os.path.dirname(path_of(i)), exist_ok=True)
            with open(path_of(i), "wb") as f:
                f.write(b"<?php echo 'never run'; ?>\n" if i % 5 == 0 else b"")
                f.write(rng.randbytes(rng.randint(0, 20000)))
        password = subprocess.run([rclone, "obscure", "bob-pw"], capture_output=True,
                                  check=True).stdout.decode().strip()
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.work, "rclone.conf"),
                   RCLONE_CONFIG_DAV_TYPE="webdav", RCLONE_CONFIG_DAV_URL=self.url,
                   RCLONE_CONFIG_DAV_VENDOR="other", RCLONE_CONFIG_DAV_USER="bob",
                   RCLONE_CONFIG_DAV_PASS=password)

        def run(*args):
            result = subprocess.run([rclone, "--retries", "1", *args], env=env,
                                    capture_output=True, timeout=200)
            self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))

        run("sync", source, "dav:")
        run("check", "--download", source, "dav:")
        # ... and back down again, the scripts as they were stored.
        down = os.path.join(self.work, "down")
        run("sync", "dav:", down)
        run("check", "--download", source, down)
        self.assertEqual(len([n for _, _, names in os.walk(down) for n in names
                              if n.endswith(".php")]), 60)
        # Changes: new content (of another size: this remote keeps no times rclone could set),
        # removed files, a removed folder and new files in a new folder.
        for i in range(0, 300, 10):
            with open(path_of(i), "ab") as f:
                f.write(b"changed")
        for i in range(1, 300, 25):
            os.remove(path_of(i))
        shutil.rmtree(os.path.join(source, "d6"))
        os.makedirs(os.path.join(source, "new", "deeper"))
        for i in range(5):
            with open(os.path.join(source, "new", "deeper", "n%d.bin" % i), "wb") as f:
                f.write(rng.randbytes(1000 * i))
        run("sync", source, "dav:")
        run("check", "--download", source, "dav:")
        run("sync", "dav:", down)
        run("check", "--download", source, down)
        self.assertFalse(os.path.exists(os.path.join(self.home, "d6")))
        with open(os.path.join(self.home, "new", "deeper", "n4.bin"), "rb") as f:
            self.assertEqual(len(f.read()), 4000)


if __name__ == "__main__":
    unittest.main()
