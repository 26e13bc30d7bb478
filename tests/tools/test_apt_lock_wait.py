"""tools/apt-lock-wait, which tools/install-deps runs before each apt step: it waits while
another process holds a package-manager lock, names that process, and fails with one clear line
only after its bound. The locks here are files of the test's own, held with the POSIX record
lock that apt and dpkg take; the real apt is never touched."""

import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
TOOL = os.path.join(TOOLS, "apt-lock-wait")

# Stand-ins for the package tools in install-deps's PATH: every package is missing, apt-get
# records its words, sudo runs its command.
FAKE_TOOLS = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": '#!/bin/sh\necho "$*" >> "$APT_CALLS"\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}

# A process that takes a POSIX write lock on argv[1], says "held", and keeps it until its
# standard input closes or says "release".
HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
"""


class LockHolder:
    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line == "held\n", line

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.write("release\n")
            self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class AptLockWait(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="corvane-apt-lock-")
        self.addCleanup(self.dir.cleanup)
        self.lock = os.path.join(self.dir.name, "lock-frontend")
        self.lists = os.path.join(self.dir.name, "lists-lock")
        for path in (self.lock, self.lists):
            open(path, "w").close()

    def hold(self, path):
        holder = LockHolder(path)
        self.addCleanup(holder.release)
        return holder

    def start_wait(self, *args):
        process = subprocess.Popen([TOOL] + list(args), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()

    def test_free_and_missing_locks_pass_at_once_without_a_word(self):
        for paths in ([self.lock, self.lists], [os.path.join(self.dir.name, "no-such-lock")]):
            with self.subTest(paths=paths):
                result = subprocess.run([TOOL, "--timeout", "30"] + paths, capture_output=True,
                                        text=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_held_lock_is_waited_for_with_its_holder_named(self):
        # The second lock (the package lists') counts as well as the first.
        holder = self.hold(self.lists)
        process = self.start_wait("--timeout", "120", self.lock, self.lists)
        line = process.stdout.readline()
        self.assertRegex(line, r"^apt-lock-wait: waiting up to 1[0-9]{2} s for the package "
                               r"manager: %s is held by process %d \(python3?: .*\)\n$"
                         % (self.lists, holder.process.pid))
        # Still waiting while the lock is held.
        self.assertIsNone(process.poll())
        holder.release()
        self.assertEqual(process.wait(timeout=30), 0, process.stderr.read())
        self.assertEqual(process.stdout.read(), "")

    def test_a_lock_held_past_the_bound_fails_with_one_line_naming_the_holder(self):
        holder = self.hold(self.lock)
        started = time.monotonic()
        result = subprocess.run([TOOL, "--timeout", "2", self.lock], capture_output=True,
                                text=True, timeout=60)
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is held by process %d" % holder.process.pid, result.stdout)
        self.assertRegex(result.stderr, r"^apt-lock-wait: %s is still held by process %d "
                                        r"\(python3?: .*\) after [0-9]+ s; run this again when "
                                        r"it has finished \(or raise "
                                        r"CORVANE_APT_LOCK_TIMEOUT\)\n$"
                         % (self.lock, holder.process.pid))

    def install_deps(self, timeout):
        """Starts tools/install-deps --run with the stand-ins, this test's lock files and the
        bound; returns the process and the file of apt-get's calls."""
        bin_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(bin_dir)
        for name, text in FAKE_TOOLS.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        calls = os.path.join(self.dir.name, "apt-calls")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], APT_CALLS=calls,
                   CORVANE_APT_LOCK_FILES="%s %s" % (self.lock, self.lists),
                   CORVANE_APT_LOCK_TIMEOUT=str(timeout))
        process = subprocess.Popen([os.path.join(TOOLS, "install-deps"), "--run"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end, process)
        return process, calls

    def test_install_deps_runs_apt_only_after_the_locks_are_free(self):
        holder = self.hold(self.lock)
        process, calls = self.install_deps(120)
        self.assertTrue(process.stdout.readline().startswith("install-deps: installing "))
        self.assertIn("is held by process %d" % holder.process.pid, process.stdout.readline())
        self.assertFalse(os.path.exists(calls))
        holder.release()
        self.assertEqual(process.wait(timeout=60), 0, process.stderr.read())
        with open(calls) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^-o DPkg::Lock::Timeout=[0-9]+ update -qq$")
        self.assertRegex(lines[1], r"^-o DPkg::Lock::Timeout=[0-9]+ install -y -qq "
                                   r"--no-install-recommends build-essential ")

    def test_install_deps_gives_up_after_its_bound_without_running_apt(self):
        holder = self.hold(self.lists)
        process, calls = self.install_deps(1)
        self.assertEqual(process.wait(timeout=60), 1)
        self.assertIn("%s is still held by process %d" % (self.lists, holder.process.pid),
                      process.stderr.read())
        self.assertFalse(os.path.exists(calls))

    def test_a_wrong_bound_is_refused(self):
        result = subprocess.run([TOOL, "--timeout", "soon", self.lock], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--timeout takes a number of seconds, not 'soon'", result.stderr)


if __name__ == "__main__":
    unittest.main()
