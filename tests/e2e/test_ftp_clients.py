"""The FTP server with the command-line clients people use: curl (plain and explicit TLS), lftp
(mirroring a tree up and down over TLS), rclone's FTP backend (sync, then check) and PHP's FTP
client over TLS (as deploy scripts and WordPress's updates use it)."""

import filecmp
import os
import random
import shutil
import subprocess
import unittest

from corvane_ftp import CURL, FtpTestCase, PASSWORD, USER


def make_tree(root, files, seed):
    """files files of varied sizes in nested folders below root; returns their relative paths."""
    rnd = random.Random(seed)
    names = []
    for i in range(files):
        folder = os.path.join("d%d" % (i % 7), "e%d" % (i % 3)) if i % 5 else ""
        name = os.path.join(folder, "f%03d %s.bin" % (i, "äö" if i % 11 == 0 else "x"))
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(rnd.randbytes(rnd.choice([0, 1, 100, 4096, 70000, 200000])))
        names.append(name)
    return names


def same_trees(left, right):
    """True when both folders hold the same files with the same bytes."""
    compare = filecmp.dircmp(left, right)
    if compare.left_only or compare.right_only or compare.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, compare.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_trees(os.path.join(left, d), os.path.join(right, d))
               for d in compare.common_dirs)


class CurlTest(FtpTestCase):

    def curl_ftp(self, *args):
        if CURL is None:
            self.skipTest("curl is not installed")
        return self.run_client([CURL, "-s", "-S", "--max-time", "60"] + list(args))

    def test_upload_download_resume_and_list(self):
        payload = os.urandom(1 << 20)
        source = os.path.join(self.folder.root, "payload.bin")
        with open(source, "wb") as f:
            f.write(payload)
        for tls in (False, True):
            with self.subTest(tls=tls):
                extra = ["--ssl-reqd", "-k"] if tls else []
                name = "tls.bin" if tls else "plain.bin"
                self.curl_ftp(*extra, "-T", source, self.url("/up/" + name),
                              "--ftp-create-dirs")
                with open(os.path.join(self.home, "up", name), "rb") as f:
                    self.assertEqual(f.read(), payload)
                self.assertEqual(self.curl_ftp(*extra, self.url("/up/" + name)), payload)
                # A resumed download (REST) of the second half.
                partial = os.path.join(self.folder.root, "partial-" + name)
                with open(partial, "wb") as f:
                    f.write(payload[:len(payload) // 2])
                self.curl_ftp(*extra, "-C", "-", "-o", partial, self.url("/up/" + name))
                with open(partial, "rb") as f:
                    self.assertEqual(f.read(), payload)
                listing = self.curl_ftp(*extra, self.url("/up/")).decode().splitlines()
                self.assertIn("-rw-r--r-- 1 root root %13d " % len(payload), listing[-1])
                self.assertTrue(listing[-1].endswith(" " + name))
                # Active mode (EPRT is not offered; curl falls back to PORT). Debian's curl 7.88
                # never starts TLS on an active data connection, so only plain here; ftplib
                # covers active mode with TLS.
                if not tls:
                    self.assertEqual(self.curl_ftp("-P", "127.0.0.1", self.url("/up/" + name)),
                                     payload)


class LftpTest(FtpTestCase):

    def lftp(self, *commands):
        script = ["set ftp:ssl-force yes", "set ftp:ssl-protect-data yes",
                  "set ssl:verify-certificate no", "set net:max-retries 1",
                  "set net:timeout 20", "set cmd:fail-exit yes"] + list(commands)
        return self.run_client(["lftp", "-u", "%s,%s" % (USER, PASSWORD),
                                "-p", str(self.ftp_port), "127.0.0.1"], timeout=240,
                               input="\n".join(script).encode() + b"\n")

    def test_mirror_up_and_down_over_tls(self):
        source = os.path.join(self.folder.root, "tree")
        make_tree(source, 300, seed=18)
        self.lftp("mirror -R --parallel=4 %s /tree" % source)
        self.assertTrue(same_trees(source, os.path.join(self.home, "tree")))
        back = os.path.join(self.folder.root, "back")
        self.lftp("mirror --parallel=4 /tree %s" % back)
        self.assertTrue(same_trees(source, back))


class RcloneTest(FtpTestCase):
    # rclone opens a connection for every checker and transfer (8 + 4 by default).
    workers = 20

    def rclone(self, *args):
        if shutil.which("rclone") is None:
            self.skipTest("rclone is not installed")
        obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True,
                                  check=True).stdout.decode().strip()
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.folder.root, "rclone.conf"),
                   RCLONE_CONFIG_CORVANE_TYPE="ftp", RCLONE_CONFIG_CORVANE_HOST="127.0.0.1",
                   RCLONE_CONFIG_CORVANE_PORT=str(self.ftp_port),
                   RCLONE_CONFIG_CORVANE_USER=USER, RCLONE_CONFIG_CORVANE_PASS=obscured)
        result = subprocess.run(["rclone", "--low-level-retries", "1", "--retries", "1"]
                                + list(args), capture_output=True, timeout=240, env=env,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-4000:])
        return result

    def test_sync_then_check_finds_no_difference(self):
        source = os.path.join(self.folder.root, "tree")
        make_tree(source, 60, seed=6)
        self.rclone("sync", source, "corvane:site")
        self.assertTrue(same_trees(source, os.path.join(self.home, "site")))
        self.rclone("check", "--download", source, "corvane:site")
        # A second sync after changes: one file changed, one removed, one added.
        names = sorted(os.listdir(source))
        files = [n for n in names if os.path.isfile(os.path.join(source, n))]
        with open(os.path.join(source, files[0]), "ab") as f:
            f.write(b"changed")
        os.remove(os.path.join(source, files[1]))
        with open(os.path.join(source, "d1", "new file.txt"), "w") as f:
            f.write("new")
        self.rclone("sync", source, "corvane:site")
        self.rclone("check", "--download", source, "corvane:site")
        self.assertTrue(same_trees(source, os.path.join(self.home, "site")))


# Lists (LIST; the server has no NLST), uploads, downloads and lists again over ftp_ssl_connect;
# prints each step's result on a line and exits 1 at the first failure (PHP's warnings go to
# stderr).
PHP_CLIENT = r"""<?php
error_reporting(E_ALL);
ini_set('display_errors', 'stderr');
[$script, $port, $user, $password, $source, $target] = $argv;
function step($name, $ok) { echo $name, ' ', $ok ? 'ok' : 'FAILED', "\n"; if (!$ok) exit(1); }
$ftp = ftp_ssl_connect('127.0.0.1', (int)$port, 30);
step('connect', $ftp !== false);
step('login', ftp_login($ftp, $user, $password));
step('pasv', ftp_pasv($ftp, true));
step('list', is_array(ftp_rawlist($ftp, '/')));
step('put', ftp_put($ftp, '/php/upload.bin', $source, FTP_BINARY));
step('get', ftp_get($ftp, $target, '/php/upload.bin', FTP_BINARY));
step('size', ftp_size($ftp, '/php/upload.bin') === filesize($source));
$lines = ftp_rawlist($ftp, '/php');
step('listed', is_array($lines) && count(preg_grep('/ upload\.bin$/', $lines)) === 1);
step('close', ftp_close($ftp));
"""


class PhpClientTest(FtpTestCase):

    def test_ftp_ssl_connect_lists_uploads_and_downloads(self):
        if shutil.which("php") is None:
            self.skipTest("php is not installed")
        modules = subprocess.run(["php", "-m"], capture_output=True, timeout=60).stdout.split()
        if b"ftp" not in modules or b"openssl" not in modules:
            self.skipTest("PHP has no ftp or openssl module")
        os.makedirs(os.path.join(self.home, "php"))
        script = os.path.join(self.folder.root, "client.php")
        with open(script, "w") as f:
            f.write(PHP_CLIENT)
        source = os.path.join(self.folder.root, "payload.bin")
        target = os.path.join(self.folder.root, "back.bin")
        payload = os.urandom(1 << 20)
        with open(source, "wb") as f:
            f.write(payload)
        output = self.run_client(["php", script, str(self.ftp_port), USER, PASSWORD, source,
                                  target])
        self.assertIn(b"close ok", output)
        with open(os.path.join(self.home, "php", "upload.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), payload)


if __name__ == "__main__":
    unittest.main()
