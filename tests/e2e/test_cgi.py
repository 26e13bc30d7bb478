"""corvane_cmd running CGI programs: a shell program run as itself ("$" handler) and a Python
program through its interpreter, through the edges of CGI output (Status lines, Location, LF-only
headers, no empty line, standard error, which goes to the error log, before and after a body),
request bodies up to 1 MiB, large output on both pipes, programs that hang and clients that go
away; php-cgi as a plain CGI handler; and git's own CGI program serving a repository to git
clone, git fetch and, behind a login over HTTPS, git push."""

import base64
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from corvane_e2e import (ProgramTestCase, RawConnection, fetch, header_values, next_answer,
                         parse, recv_all, set_keys, wait_until)

PYTHON = sys.executable
GIT = shutil.which("git")
PHP_CGI = shutil.which("php-cgi")

# The shell program: the variables it got, or its input echoed back as it reads it.
SHELL_PROGRAM = r"""#!/bin/sh
if [ "$QUERY_STRING" = echo ]; then
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    exec cat
fi
printf 'Content-Type: text/plain\r\n\r\n'
for name in REQUEST_METHOD QUERY_STRING PATH_INFO SCRIPT_NAME CONTENT_LENGTH GATEWAY_INTERFACE \
            HTTP_X_TEST HTTP_PROXY HTTPS; do
    eval "printf '%s=%s|' $name \"\${$name-<unset>}\""
done
"""

# The Python program: its answer is chosen by the query string.
PYTHON_PROGRAM = r"""#!%s
import hashlib, os, sys, time
out = sys.stdout.buffer
err = sys.stderr.buffer
mode = os.environ.get("QUERY_STRING", "")

def write(stream, data):
    stream.write(data)
    stream.flush()

if mode == "status":
    write(out, b"Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing")
elif mode == "status-twice":
    write(out, b"status: 201 Made\nSTATUS: 500\nX-A: 1\n\nmade")
elif mode == "status-range":
    write(out, b"Status: 999 Odd\r\n\r\nodd")
elif mode == "location":
    write(out, b"Location: /elsewhere\r\n\r\n")
elif mode == "lf-only":
    write(out, b"Content-Type: text/plain\nX-B: 2\n\nbody\nlines\n")
elif mode == "no-empty-line":
    write(out, b"X-C: 3\nX-D: 4\n")
elif mode == "error-only":
    write(err, b"oops: it broke\n")
elif mode == "status-and-error":
    # git http-backend's refusal: the status on standard output, the reason on standard error.
    write(out, b"Status: 403 Forbidden\r\n\r\n")
    write(err, b"Service not enabled: 'receive-pack'\r\n\x1b[31mred\n")
elif mode == "error-then-body":
    write(err, b"warning first\n")
    time.sleep(0.2)
    write(out, b"Content-Type: text/plain\r\n\r\nthe body")
elif mode == "body-then-error":
    write(out, b"Content-Type: text/plain\r\n\r\nthe body")
    out.close()
    write(err, b"late warning\n")
elif mode == "both-large":
    # 1 MiB on standard error first, then 1 MiB of body: more than either pipe holds.
    write(err, b"e" * (1 << 20))
    write(out, b"Content-Type: text/plain\r\n\r\n")
    for _ in range(16):
        write(out, b"o" * (1 << 16))
        write(err, b"e" * (1 << 16))
elif mode == "digest":
    body = sys.stdin.buffer.read()
    write(out, b"Content-Type: text/plain\r\n\r\n%%d %%s" %% (len(body), hashlib.sha256(body).hexdigest().encode()))
elif mode.startswith("hang"):
    # Writes its process id to the file named after "hang-", then stays silent, or keeps
    # writing a line every 50 ms with "stream".
    name = mode.split("-", 2)[2]
    with open(os.path.join(os.environ["CGI_TEST_DIR"], name), "w") as f:
        f.write(str(os.getpid()))
    if mode.startswith("hang-body"):
        write(out, b"Content-Type: text/plain\r\n\r\npartial")
    while True:
        if mode.startswith("hang-stream"):
            write(out, b"line\n")
        time.sleep(0.05)
""" % PYTHON

PHP_PROGRAM = """<?php
header("X-Php: yes");
echo "sum=", 1 + 2, " a=", $_GET["a"] ?? "", " x=", $_POST["x"] ?? "", " ", $_SERVER["REQUEST_METHOD"];
"""


class CGICase(ProgramTestCase):
    """A running corvane_cmd whose htdocs hold the test programs."""

    def serve(self, **speed):
        speed.setdefault("threads", "2")
        handlers = ".sh .cgi;$\n.py;%s\n" % PYTHON
        if PHP_CGI:
            handlers += ".php;%s -d cgi.force_redirect=0\n" % PHP_CGI
        self.folder.write("cfg/cgi.txt", handlers)
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        self.program("htdocs/env.sh", SHELL_PROGRAM)
        self.program("htdocs/edge.py", PYTHON_PROGRAM)
        self.program("htdocs/edge.cgi", PYTHON_PROGRAM)
        self.folder.write("htdocs/calc.php", PHP_PROGRAM)
        self.marks = tempfile.mkdtemp(prefix="corvane-cgi-")
        self.addCleanup(shutil.rmtree, self.marks, True)
        self.process = self.folder.start(env=dict(os.environ, CGI_TEST_DIR=self.marks))
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port

    def program(self, name, text):
        self.folder.write(name, text)
        path = self.folder.path(name)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def request(self, method, path, body=b"", headers="Connection: close\r\n"):
        """One request on a fresh connection; the answer read until the server closes."""
        conn = RawConnection(self.folder.http_port, timeout=30, text=False)
        try:
            conn.send(("%s %s HTTP/1.1\r\nHost: localhost\r\n%s"
                       "Content-Length: %d\r\n\r\n" % (method, path, headers, len(body)))
                      .encode("latin-1") + body)
            data = recv_all(conn.sock)
        finally:
            conn.close()
        return parse(data)

    def wait_for_mark(self, name, timeout=20):
        """The process id a program wrote into the marks folder."""
        path = os.path.join(self.marks, name)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    text = f.read()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.fail("the program never started: %s" % name)

    def assert_ends(self, pid, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if not alive(pid):
                return
            time.sleep(0.02)
        self.fail("process %d still runs after %ss" % (pid, within))


def alive(pid):
    """The process exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Programs(CGICase):
    def test_variables_reach_the_program_and_the_proxy_header_does_not(self):
        self.serve()
        a = self.request("GET", "/env.sh/extra/path?q=1",
                         headers="Connection: close\r\nX-Test: yes\r\n"
                                 "Proxy: http://evil.example:1/\r\n")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.header("content-type"), "text/plain")
        self.assertEqual(a.body.decode(), "REQUEST_METHOD=GET|QUERY_STRING=q=1|"
                         "PATH_INFO=/extra/path|SCRIPT_NAME=/env.sh|CONTENT_LENGTH=0|"
                         "GATEWAY_INTERFACE=CGI/1.1|HTTP_X_TEST=yes|HTTP_PROXY=<unset>|HTTPS=|")
        # A file name with spaces and quotes is still one program, run as itself.
        self.program('htdocs/my "odd" name.sh', SHELL_PROGRAM)
        a = self.request("GET", "/my%20%22odd%22%20name.sh?q=2")
        self.assertEqual(a.status, 200)
        self.assertIn(b'QUERY_STRING=q=2|PATH_INFO=|SCRIPT_NAME=/my "odd" name.sh|', a.body)

    def test_htaccess_variables_reach_only_their_requests_program(self):
        self.folder.write("htdocs/e/.htaccess",
                          "RewriteEngine On\n"
                          "RewriteRule ^vars\\.sh$ - [E=SITE_MODE:preview,E=REMOTE_ADDR:6.6.6.6]\n")
        vars_program = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                        "printf '%s|%s' \"${SITE_MODE-<unset>}\" \"$REMOTE_ADDR\"\n")
        self.program("htdocs/e/vars.sh", vars_program)
        self.program("htdocs/plain.sh", vars_program)
        self.serve(htaccess_support="true")
        self.assertEqual(self.request("GET", "/e/vars.sh").body, b"preview|127.0.0.1")
        self.assertEqual(self.request("GET", "/plain.sh").body, b"<unset>|127.0.0.1")

    def test_pipelined_script_requests_each_get_only_their_own_state(self):
        """Requests sent at once on one keep-alive connection, to programs behind different
        .htaccess files (a login, SetEnv, a rewrite with E= and PATH_INFO, a Header line, an
        error document that is a program) and with different headers, with static files between
        them: every answer holds the variables, headers and user of its own request only."""
        users = self.folder.path("cfg/users.txt")
        self.folder.write("cfg/users.txt", "pat:%s\nkim:%s\n"
                          % (self.hash_of("pat pw"), self.hash_of("kim pw")))
        self.folder.write("htdocs/p/.htaccess",
                          'AuthType Basic\nAuthName "P"\nAuthUserFile %s\nRequire valid-user\n'
                          "SetEnv ZONE private\nHeader set X-Zone private\n" % users)
        self.folder.write("htdocs/o/.htaccess",
                          "RewriteEngine On\n"
                          "RewriteRule ^go/([a-z]+)$ show.sh/$1 [E=ROUTE:$1]\n"
                          "ErrorDocument 404 /o/show.sh\n"
                          "Header always set X-Zone open\n")
        program = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                   "for name in SCRIPT_NAME PATH_INFO QUERY_STRING REMOTE_USER AUTH_TYPE "
                   "HTTP_X_TEST ZONE ROUTE; do\n"
                   "    eval \"printf '%s=%s|' $name \\\"\\${$name-}\\\"\"\n"
                   "done\n")
        self.program("htdocs/p/show.sh", program)
        self.program("htdocs/o/show.sh", program)
        self.program("htdocs/show.sh", program)
        self.folder.write("htdocs/plain.txt", "static")
        self.serve(htaccess_support="true")

        def login(user):
            return "Authorization: Basic %s\r\n" % base64.b64encode(
                ("%s:%s pw" % (user, user)).encode()).decode()

        def variables(**values):
            names = ("SCRIPT_NAME PATH_INFO QUERY_STRING REMOTE_USER AUTH_TYPE HTTP_X_TEST "
                     "ZONE ROUTE").split()
            return "".join("%s=%s|" % (name, values.get(name, "")) for name in names)

        # (target, extra header lines, status, body, X-Zone header)
        table = [
            ("/p/show.sh?a=1", login("pat") + "X-Test: one\r\n", 200,
             variables(SCRIPT_NAME="/p/show.sh", QUERY_STRING="a=1", REMOTE_USER="pat",
                       AUTH_TYPE="Basic", HTTP_X_TEST="one", ZONE="private"), "private"),
            ("/o/go/north?b=2", "X-Test: two\r\n", 200,
             variables(SCRIPT_NAME="/o/show.sh", PATH_INFO="/north", QUERY_STRING="b=2",
                       HTTP_X_TEST="two", ROUTE="north"), "open"),
            ("/plain.txt", "", 200, "static", None),
            ("/p/show.sh", login("kim"), 200,
             variables(SCRIPT_NAME="/p/show.sh", REMOTE_USER="kim", AUTH_TYPE="Basic",
                       ZONE="private"), "private"),
            ("/show.sh?c=3", "X-Test: three\r\n", 200,
             variables(SCRIPT_NAME="/show.sh", QUERY_STRING="c=3", HTTP_X_TEST="three"), None),
            ("/p/show.sh", "", 401, None, None),
            ("/o/missing.html", "X-Test: four\r\n", 404,
             variables(SCRIPT_NAME="/o/show.sh", HTTP_X_TEST="four"), "open"),
            ("/o/go/south", "", 200,
             variables(SCRIPT_NAME="/o/show.sh", PATH_INFO="/south", ROUTE="south"), "open"),
        ]
        requests = "".join("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                           "%s\r\n" % (target, extra) for target, extra, *_ in table)
        # The last request ends the connection, so its close ends the reading.
        requests += "GET /plain.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        conn = RawConnection(self.folder.http_port, timeout=30, text=False)
        self.addCleanup(conn.close)
        conn.send(requests)
        data = recv_all(conn.sock)
        for target, extra, status, body, zone in table + [("/plain.txt", "", 200, "static", None)]:
            with self.subTest(target=target, headers=extra):
                answer, data = next_answer(data)
                self.assertTrue(answer.complete)
                self.assertEqual(answer.status, status)
                if body is not None:
                    self.assertEqual(answer.body.decode(), body)
                self.assertEqual(answer.header("x-zone"), zone)
        self.assertEqual(data, b"")

    def test_output_edges_through_both_handlers(self):
        self.serve()
        cases = (
            # query, status, headers expected (name, value or None for absent), body
            ("status", 404, [("content-type", "text/plain")], b"missing"),
            ("status-twice", 201, [("status", "500"), ("x-a", "1")], b"made"),
            ("status-range", 200, [("status", None)], b"odd"),
            ("location", 200, [("location", "/elsewhere")], b""),
            ("lf-only", 200, [("content-type", "text/plain"), ("x-b", "2")], b"body\nlines\n"),
            ("no-empty-line", 200, [("x-c", "3"), ("x-d", "4"),
                                    ("content-type", "text/html")], b""),
            # Standard error is the program's log: never part of the answer.
            ("error-only", 500, [], None),
            ("status-and-error", 403, [], b""),
            ("error-then-body", 200, [], b"the body"),
            ("body-then-error", 200, [], b"the body"),
        )
        for script in ("/edge.py", "/edge.cgi"):
            for query, status, headers, body in cases:
                with self.subTest(script=script, query=query):
                    a = self.request("GET", "%s?%s" % (script, query))
                    self.assertEqual(a.status, status)
                    for name, value in headers:
                        self.assertEqual(a.header(name), value, name)
                    if body is None:
                        self.assertNotIn(b"oops", a.body)
                    else:
                        self.assertEqual(a.body, body)
                    self.assertTrue(a.complete)
        # ... but the error log's, line by line, with the script's name and no control bytes.
        errors = self.messages("log/error.log")
        for script in ("edge.py", "edge.cgi"):
            name = self.folder.path("htdocs/" + script)
            for line in ("oops: it broke", "Service not enabled: 'receive-pack'", "?[31mred",
                         "warning first", "late warning"):
                self.assertEqual(sum(m.endswith("CGI program %s: %s" % (name, line))
                                     for m in errors), 1, (line, errors))

    def test_request_bodies_and_large_output_on_both_pipes(self):
        self.serve()
        for size in (0, 4096, 1 << 20):
            body = os.urandom(size)
            with self.subTest(size=size):
                a = self.request("POST", "/edge.py?digest", body,
                                 "Connection: close\r\nContent-Type: application/octet-stream\r\n")
                self.assertEqual(a.status, 200)
                self.assertEqual(a.body.decode(),
                                 "%d %s" % (size, hashlib.sha256(body).hexdigest()))
                # A program that writes its output while it still reads its input.
                a = self.request("POST", "/env.sh?echo", body)
                self.assertEqual(a.status, 200)
                self.assertEqual(a.body, body)
        # More output than the server holds while the body comes in: a client that reads as it
        # sends gets it all.
        body = os.urandom(10 << 20)
        with open(os.path.join(self.marks, "big.bin"), "wb") as f:
            f.write(body)
        echoed = os.path.join(self.marks, "echoed.bin")
        self.curl("--data-binary", "@" + os.path.join(self.marks, "big.bin"), "-o", echoed,
                  self.base + "/env.sh?echo")
        with open(echoed, "rb") as f:
            self.assertTrue(f.read() == body)
        a = self.request("GET", "/edge.py?both-large")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.body, b"o" * (1 << 20))
        self.assertTrue(a.complete)
        # Two MiB of standard error leave a bounded trace in the error log.
        wait_until(lambda: "more bytes of standard error not logged"
                   in self.folder.read("log/error.log"), 10, "the rest was never counted")
        errors = self.folder.read("log/error.log")
        self.assertIn("CGI program %s: %s" % (self.folder.path("htdocs/edge.py"), "e" * 900),
                      errors)
        self.assertLess(len(errors), 16384)
        self.assertIn(": %d more bytes of standard error not logged" % ((2 << 20) - 4096), errors)

    def test_programs_running_at_once_keep_their_own_pipes(self):
        # A pipe end inherited by another request's program would hold that answer open.
        self.serve(threads="4")
        bodies = [os.urandom(50000 + i) for i in range(8)]
        answers = [None] * len(bodies)

        def post(i):
            answers[i] = self.request("POST", "/edge.py?digest", bodies[i])

        workers = [threading.Thread(target=post, args=(i,)) for i in range(len(bodies))]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        for body, answer in zip(bodies, answers):
            self.assertEqual(answer.body.decode(),
                             "%d %s" % (len(body), hashlib.sha256(body).hexdigest()))

    def test_scripts_in_user_upload_folders_are_never_run(self):
        home = self.folder.path("users/bob")
        script = "#!/bin/sh\ntouch %s/ran\n" % home
        self.program("users/bob/run.sh", script)
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\n" % (self.hash_of("bob-pw"), home))
        self.serve()
        url = self.base + "/webdav-users/bob/run.sh"
        # Its owner reads it back as plain bytes; a POST is refused.
        status, headers, body = fetch(url, "-u", "bob:bob-pw")
        self.assertEqual((status, body), (200, script.encode()))
        self.assertEqual(header_values(headers, "content-type"), ["application/octet-stream"])
        status, _, body = fetch(url, "-u", "bob:bob-pw", "--data", "x=1")
        self.assertEqual(status, 403)
        self.assertNotIn(b"touch", body)
        self.assertFalse(os.path.exists(os.path.join(home, "ran")))


class Hangs(CGICase):
    def test_a_silent_program_is_killed_after_the_time_out(self):
        self.serve(receive_timeout="1500")
        started = time.monotonic()
        a = self.request("GET", "/edge.py?hang-silent-a")
        self.assertEqual(a.status, 504)
        self.assertLess(time.monotonic() - started, 20)
        self.assert_ends(self.wait_for_mark("a"), 10)
        # Kept alive, the body is chunked: a cut one lacks its last chunk.
        a = self.request("GET", "/edge.py?hang-body-b", headers="Connection: keep-alive\r\n")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.body, b"partial")
        self.assertFalse(a.complete, (a.headers, a.body))  # cut off: never looks complete
        self.assert_ends(self.wait_for_mark("b"), 10)
        self.assertIn("CGI program killed after 1500 ms without output", self.folder.read(
            "log/error.log") + self.folder.status_log())

    def test_a_client_that_goes_away_ends_the_program(self):
        # The time-out is far away: only the client's leaving can end these programs.
        self.serve(receive_timeout="120000")
        for kind in ("silent", "stream"):
            with self.subTest(kind=kind):
                conn = socket.create_connection(("127.0.0.1", self.folder.http_port),
                                                timeout=10)
                conn.sendall(b"GET /edge.py?hang-%s-%s HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             % (kind.encode(), kind.encode()))
                pid = self.wait_for_mark(kind)
                conn.close()
                self.assert_ends(pid, 20)
        # The server goes on serving.
        self.assertEqual(self.request("GET", "/edge.py?status").status, 404)


@unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
class PhpAsCGI(CGICase):
    def test_php_cgi_runs_as_a_plain_cgi_handler(self):
        self.serve()
        a = self.request("GET", "/calc.php?a=b")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.header("x-php"), "yes")
        self.assertEqual(a.body, b"sum=3 a=b x= GET")
        a = self.request("POST", "/calc.php", b"x=posted",
                         "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n")
        self.assertEqual(a.body, b"sum=3 a= x=posted POST")


@unittest.skipIf(GIT is None, "git is not installed")
class GitOverHTTP(CGICase):
    def git(self, *args, cwd=None, check=True):
        env = dict(os.environ, HOME=self.marks, GIT_CONFIG_NOSYSTEM="1",
                   GIT_TERMINAL_PROMPT="0", GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.org",
                   GIT_COMMITTER_NAME="T", GIT_COMMITTER_EMAIL="t@example.org")
        result = subprocess.run([GIT] + list(args), cwd=cwd, env=env, capture_output=True,
                                timeout=120)
        if not check:
            return result
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode().strip()

    def serve_protected_repository(self):
        """A bare repository with one commit behind git.cgi in htdocs/git/, which a .htaccess
        login guards; returns (work tree, bare repository, URL over HTTPS without user)."""
        self.folder.write("cfg/users.txt", "pat:%s\n" % self.hash_of("pat pw"))
        self.folder.write("htdocs/git/.htaccess",
                          'AuthType Basic\nAuthName "Git"\nAuthUserFile %s\nRequire valid-user\n'
                          % self.folder.path("cfg/users.txt"))
        self.serve(htaccess_support="true")
        projects = os.path.join(self.marks, "projects")
        work = os.path.join(self.marks, "work")
        self.git("init", "-q", "-b", "main", work)
        self.commit(work, "a.bin", 1000)
        source = os.path.join(projects, "repo.git")
        self.git("clone", "-q", "--bare", work, source)
        self.program("htdocs/git/git.cgi", "#!/bin/sh\nGIT_PROJECT_ROOT=%s GIT_HTTP_EXPORT_ALL=1 "
                     "exec %s http-backend\n" % (projects, GIT))
        url = "https://127.0.0.1:%d/git/git.cgi/repo.git" % self.folder.https_port
        return work, source, url

    def push_through_the_login(self, size):
        work, source, url = self.serve_protected_repository()
        with_user = url.replace("https://", "https://pat:pat%20pw@")
        self.git("-c", "http.sslVerify=false", "remote", "add", "origin", with_user, cwd=work)
        self.commit(work, "b.bin", size)
        self.git("-c", "http.sslVerify=false", "push", "-q", "origin", "main", cwd=work)
        self.assertEqual(self.git("rev-parse", "main", cwd=source),
                         self.git("rev-parse", "main", cwd=work))
        self.git("fsck", "--strict", cwd=source)
        return work, source, url

    def commit(self, work, name, size):
        with open(os.path.join(work, name), "wb") as f:
            f.write(os.urandom(size))
        self.git("add", name, cwd=work)
        self.git("commit", "-q", "-m", "add " + name, cwd=work)

    def test_clone_and_fetch_through_git_http_backend(self):
        self.serve()
        projects = os.path.join(self.marks, "projects")
        work = os.path.join(self.marks, "work")
        self.git("init", "-q", "-b", "main", work)
        self.commit(work, "a.bin", 300000)
        self.commit(work, "b.txt", 100)
        self.git("clone", "-q", "--bare", work, os.path.join(projects, "repo.git"))
        self.program("htdocs/git.cgi", "#!/bin/sh\nGIT_PROJECT_ROOT=%s GIT_HTTP_EXPORT_ALL=1 "
                     "exec %s http-backend\n" % (projects, GIT))

        url = self.base + "/git.cgi/repo.git"
        clone = os.path.join(self.marks, "clone")
        self.git("clone", "-q", url, clone)
        source = os.path.join(projects, "repo.git")
        self.assertEqual(self.git("rev-parse", "HEAD", cwd=clone),
                         self.git("rev-parse", "HEAD", cwd=source))
        self.assertEqual(self.git("log", "--format=%H %s", cwd=clone),
                         self.git("log", "--format=%H %s", cwd=source))
        self.git("fsck", "--strict", cwd=clone)

        self.commit(work, "c.bin", 200000)
        self.git("push", "-q", source, "main", cwd=work)
        self.git("fetch", "-q", "origin", cwd=clone)
        self.assertEqual(self.git("rev-parse", "origin/main", cwd=clone),
                         self.git("rev-parse", "main", cwd=source))
        self.git("fsck", "--strict", cwd=clone)

    def test_push_behind_a_login_over_https(self):
        # git http-backend takes a push only from a user the server logged in (REMOTE_USER).
        work, source, url = self.push_through_the_login(20000)
        # Without the login nothing is pushed; a wrong password is refused the same way.
        self.commit(work, "c.bin", 100)
        for target, refusal in ((url, b"could not read Username"),
                                (url.replace("https://", "https://pat:wrong@"),
                                 b"Authentication failed")):
            result = self.git("-c", "http.sslVerify=false", "push", "-q", target, "main",
                              cwd=work, check=False)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(refusal, result.stderr)
        self.assertNotEqual(self.git("rev-parse", "main", cwd=source),
                            self.git("rev-parse", "main", cwd=work))

    def test_push_of_more_than_one_mib_behind_a_login_over_https(self):
        # git sends a pack over http.postBuffer (1 MiB) with Transfer-Encoding: chunked.
        self.push_through_the_login(3 << 20)


if __name__ == "__main__":
    unittest.main()
