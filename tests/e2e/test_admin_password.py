"""corvane_cmd --new-cvadmin-password: the prompts on a terminal, the hash that PHP's
command-line program writes with the shipped script, and the failures."""

import os
import pty
import select
import shutil
import subprocess
import termios
import time
import unittest
import warnings

from corvane_e2e import ProgramTestCase

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import crypt
    except ImportError:
        crypt = None


class TerminalSession:
    """corvane_cmd on a pseudo-terminal; the test types a line after each prompt."""

    def __init__(self, program, cwd, env=None):
        self.master, self.slave = pty.openpty()
        # The terminal as the program finds it: once it runs, it may switch the echo off at any
        # moment.
        self.echo_at_start = self.echo_on()
        self.process = subprocess.Popen([program, "--new-cvadmin-password"], cwd=cwd,
                                        stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                        env=env)
        self.output = b""
        self.seen = 0  # the text before this position was matched already

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def read_until(self, text, timeout=10):
        """Waits until text is shown after what was matched before."""
        deadline = time.monotonic() + timeout
        while text not in self.normalized()[self.seen:]:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("%r not shown; output so far: %r" % (text, self.output))
            ready, _, _ = select.select([self.master], [], [], min(remaining, 0.2))
            if ready:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError:
                    break
        shown = self.normalized()
        self.seen = shown.index(text, self.seen) + len(text)

    def normalized(self):
        # The terminal turns every LF into CR LF on output.
        return self.output.replace(b"\r\r\n", b"\r\n")

    def answer(self, prompt, line):
        self.read_until(prompt)
        # The prompt is printed after the echo was switched off.
        self.assertion_echo_off()
        os.write(self.master, line)

    def assertion_echo_off(self):
        if termios.tcgetattr(self.slave)[3] & termios.ECHO:
            raise AssertionError("echo is on while a password is asked for")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def text(self):
        return self.normalized().decode()


@unittest.skipUnless(shutil.which("php"), "PHP's command-line program is not installed")
class AdminPassword(ProgramTestCase):
    def session(self, env=None):
        s = TerminalSession(self.folder.path("corvane_cmd"), self.folder.root, env)
        self.addCleanup(s.close)
        self.assertTrue(s.echo_at_start)
        return s

    def test_password_is_asked_twice_and_stored_as_sha512_crypt(self):
        s = self.session()
        s.answer(b"Enter password: ", b"abc\n")
        s.answer(b"\r\nPassword need min. 5 characters.\r\nEnter password: ",
                 b"secret-1 \"quoted\" $x\n")
        s.answer(b"Reply password: ", b"secret-2\n")
        s.answer(b"Passwords not equal.\r\nEnter password: ", b"secret-1 \"quoted\" $x\n")
        s.answer(b"Reply password: ", b"secret-1 \"quoted\" $x\n")
        self.assertEqual(s.process.wait(timeout=30), 0)
        s.read_until(b"CVadmin password created.\r\n")
        self.assertEqual(s.text(),
                         "Enter password: \r\nPassword need min. 5 characters.\r\n"
                         "Enter password: \r\nReply password: \r\nPasswords not equal.\r\n"
                         "Enter password: \r\nReply password: \r\nCVadmin password created.\r\n")
        self.assertNotIn("secret", s.text())
        self.assertTrue(s.echo_on())
        path = self.folder.path("cvadmin/cfg/login.txt")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        stored = self.folder.read("cvadmin/cfg/login.txt").strip()
        self.assertRegex(stored, r"\A\$6\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{86}\Z")
        if crypt is not None:
            self.assertEqual(crypt.crypt('secret-1 "quoted" $x', stored), stored)
            self.assertNotEqual(crypt.crypt("secret-2", stored), stored)

    def test_end_of_input_ends_with_exit_code_one_and_restores_the_echo(self):
        s = self.session()
        s.answer(b"Enter password: ", b"longenough\n")
        s.answer(b"Reply password: ", b"\x04")  # Ctrl+D: end of input
        self.assertEqual(s.process.wait(timeout=10), 1)
        self.assertTrue(s.echo_on())
        self.assertFalse(self.folder.exists("cvadmin/cfg/login.txt"))

    def test_interrupt_during_the_prompt_restores_the_echo(self):
        s = self.session()
        s.read_until(b"Enter password: ")
        s.process.send_signal(2)
        self.assertEqual(s.process.wait(timeout=10), -2)
        self.assertTrue(s.echo_on())

    def test_failures_of_the_php_program_are_reported(self):
        code, out, _ = self.folder.run("--new-cvadmin-password",
                                       env={"PATH": "/nonexistent"},
                                       input=b"longenough\nlongenough\n")
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(b"Cannot execute php.exe\r\n"), out)

        self.folder.write("cvadmin/cfg/reset_pwd.php", "<?php exit(3);\n")
        code, out, _ = self.folder.run("--new-cvadmin-password",
                                       input=b"longenough\nlongenough\n")
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(b"Password could not created. cvadmin/cfg/reset_pwd.php "
                                     b"exited with exit code 3\r\n"), out)
        self.assertFalse(self.folder.exists("cvadmin/cfg/login.txt"))


if __name__ == "__main__":
    unittest.main()
