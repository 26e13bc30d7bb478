"""corvane_cmd --with-dns-server answering real clients (dig, kdig) from cfg/dnsrecord.txt and
forwarding other names to a fake upstream name server.

Port 53 is fixed, so the whole script runs in a network namespace of its own (root and
unshare(CLONE_NEWNET) needed, else it is skipped): the server listens on 127.0.0.1:53, the fake
upstream on 127.0.0.2:53, and nothing can reach any other network.
"""

import ctypes
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

from corvane_e2e import ProgramFolder, set_keys

try:
    import dnslib
except ImportError:  # the Debian package, when tests run under another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import dnslib
    except ImportError:
        dnslib = None

SERVER = "127.0.0.1"
UPSTREAM = "127.0.0.2"
CLONE_NEWNET = 0x40000000

RECORDS = """; records of the test zone
$ORIGIN example.test.
$TTL 300
web            IN A     10.0.0.1
web            IN A     10.0.0.2
web       60   IN AAAA  2001:db8::1
mail           IN MX    10 smtp
smtp           IN A     10.0.0.25
info           IN TXT   "hello" " world"
alias          IN CNAME web
7.0.0.10.in-addr.arpa. IN PTR web
*.wild         IN A     10.0.0.99
"""

# (client, name, type, expected answers as the client prints them with +short, sorted)
LOCAL_ANSWERS = [
    ("web.example.test", "A", ["10.0.0.1", "10.0.0.2"]),
    ("WEB.Example.Test", "A", ["10.0.0.1", "10.0.0.2"]),
    ("web.example.test", "AAAA", ["2001:db8::1"]),
    ("mail.example.test", "MX", ["10 smtp.example.test."]),
    ("info.example.test", "TXT", ['"hello world"']),
    ("alias.example.test", "CNAME", ["web.example.test."]),
    ("7.0.0.10.in-addr.arpa", "PTR", ["web.example.test."]),
    ("any.thing.wild.example.test", "A", ["10.0.0.99"]),
]


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the DNS tests need root for a network namespace and port 53")
    for tool in ("dig", "kdig", "ip"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (tools/install-deps)" % tool)
    if dnslib is None:
        raise unittest.SkipTest("python3-dnslib is not installed (tools/install-deps)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("cannot create a network namespace: %s"
                                % os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class FakeUpstream:
    """A name server on 127.0.0.2:53 that answers every A question with 192.0.2.<n> (TTL 60),
    every other question with NXDOMAIN, and keeps silent for names that start with "silent.".
    For names that start with "spoof." it first sends forged answers: one with a wrong ID from
    its own port, one with the right ID from another port. It counts the questions it got."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((UPSTREAM, 53))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((UPSTREAM, 0))
        self.questions = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()
        self.other.close()

    def count(self, name, qtype="A"):
        with self.lock:
            return self.questions.count((name, qtype))

    def serve(self):
        while True:
            try:
                data, client = self.sock.recvfrom(4096)
            except OSError:
                return
            request = dnslib.DNSRecord.parse(data)
            name = str(request.q.qname).rstrip(".").lower()
            qtype = dnslib.QTYPE[request.q.qtype]
            with self.lock:
                self.questions.append((name, qtype))
            if name.startswith("silent."):
                continue
            reply = request.reply()
            if qtype == "A":
                reply.add_answer(dnslib.RR(request.q.qname, dnslib.QTYPE.A,
                                           rdata=dnslib.A("192.0.2.%d" % len(name)), ttl=60))
            else:
                reply.header.rcode = dnslib.RCODE.NXDOMAIN
            if name.startswith("spoof."):
                forged = dnslib.DNSRecord.parse(reply.pack())
                forged.rr[0].rdata = dnslib.A("203.0.113.66")
                forged.header.id = (request.header.id + 1) & 0xFFFF
                self.sock.sendto(forged.pack(), client)
                forged.header.id = request.header.id
                self.other.sendto(forged.pack(), client)
            self.sock.sendto(reply.pack(), client)


def query(client, name, qtype="A", extra=()):
    """(status, sorted +short lines) of one question asked with dig or kdig."""
    if client == "dig":
        command = ["dig", "@" + SERVER, "+tries=1", "+time=5", "+nocookie", name, qtype]
    else:
        command = ["kdig", "@" + SERVER, "+retry=0", "+time=5", name, qtype]
    command += list(extra)
    result = subprocess.run(command, capture_output=True, timeout=30)
    text = result.stdout.decode("utf-8", "replace")
    status = re.search(r"status: ([A-Z]+)", text)
    answers = []
    section = re.search(r";; ANSWER SECTION:\n(.*?)(\n\n|\Z)", text, re.S)
    if section:
        for line in section.group(1).splitlines():
            fields = line.split(None, 4)
            if len(fields) == 5 and not line.startswith(";"):
                answers.append(fields[4])
    return (status.group(1) if status else text), sorted(answers)


def answer_flags(name, qtype="A"):
    """The header flags dig prints for the response (+ignore: a truncated one as it came)."""
    result = subprocess.run(["dig", "@" + SERVER, "+tries=1", "+time=5", "+ignore", name, qtype],
                            capture_output=True, timeout=30)
    match = re.search(r";; flags: ([a-z ]*);", result.stdout.decode())
    return match.group(1).split() if match else None


class DnsServer:
    """corvane_cmd with the DNS server in a fresh program folder."""

    def __init__(self, records=RECORDS, forward_to=UPSTREAM, cache="true"):
        self.folder = ProgramFolder()
        self.folder.write("cfg/dns.txt", set_keys(
            self.folder.read("cfg/dns.txt"), dnsServerIP=SERVER, dnsForwardTo=forward_to,
            dnsPublicResolver="false", enableDNSCache=cache, dnsServerThreads="3",
            defaultTTL="3600"))
        if records is not None:
            self.folder.write("cfg/dnsrecord.txt", records)
        self.process = self.folder.start("--with-dns-server")
        self.folder.wait_for_log("Start DNS-Server: Host=127.0.0.1, Port=53")
        deadline = time.monotonic() + 20
        while query("dig", "ready.check.invalid", "TXT")[0] not in ("NOERROR", "NXDOMAIN", "SERVFAIL"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("the DNS server did not answer; log:\n" + self.folder.status_log())

    def stop(self):
        self.folder.write("stop", "")
        try:
            self.folder.wait_for_exit(self.process, timeout=30)
        finally:
            self.folder.close()


class AnswersAndForwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream()
        cls.server = DnsServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.upstream.close()

    def test_every_record_type_of_the_file_with_dig_and_kdig(self):
        for client in ("dig", "kdig"):
            for name, qtype, expected in LOCAL_ANSWERS:
                with self.subTest(client=client, name=name, type=qtype):
                    self.assertEqual(query(client, name, qtype), ("NOERROR", expected))
        self.assertEqual(self.upstream.count("web.example.test"), 0)

    def test_the_machine_answers_for_its_own_address(self):
        status, names = query("dig", "1.0.0.127.in-addr.arpa", "PTR")
        self.assertEqual(status, "NOERROR")
        self.assertEqual(len(names), 1)
        self.assertTrue(names[0].startswith(socket.gethostname().split(".")[0] + "."), names)
        self.assertEqual(query("kdig", names[0], "A"), ("NOERROR", ["127.0.0.1"]))

    def test_local_answers_claim_neither_authority_nor_authenticated_data(self):
        # dig asks with AD set by default.
        self.assertEqual(answer_flags("web.example.test"), ["qr", "rd"])

    def test_other_names_are_forwarded_and_address_answers_cached_by_type(self):
        self.assertEqual(query("dig", "www.forward.test"), ("NOERROR", ["192.0.2.16"]))
        self.assertEqual(query("kdig", "www.forward.test"), ("NOERROR", ["192.0.2.16"]))
        self.assertEqual(self.upstream.count("www.forward.test"), 1)
        # The AAAA question is not answered from the cached A answer.
        self.assertEqual(query("dig", "www.forward.test", "AAAA")[0], "NXDOMAIN")
        self.assertEqual(self.upstream.count("www.forward.test", "AAAA"), 1)
        self.assertEqual(query("dig", "nothing.forward.test", "MX")[0], "NXDOMAIN")

    def test_a_silent_upstream_gives_servfail(self):
        began = time.monotonic()
        self.assertEqual(query("dig", "silent.forward.test"), ("SERVFAIL", []))
        self.assertLess(time.monotonic() - began, 4.5)
        self.assertEqual(query("kdig", "silent.other.test")[0], "SERVFAIL")

    def test_forged_upstream_answers_are_ignored(self):
        self.assertEqual(query("dig", "spoof.forward.test"), ("NOERROR", ["192.0.2.18"]))

    def test_hostile_datagrams_get_no_answer_and_the_server_goes_on(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.settimeout(0.5)
        good = dnslib.DNSRecord.question("web.example.test").pack()
        response = bytearray(good)
        response[2] |= 0x80
        hostile = [b"", b"\x00" * 5, bytes(response), good[:-3],
                   good[:12] + b"\xc0\x0c" + good[-4:], good[:4] + b"\x00\x04" + good[6:],
                   good[:10] + b"\x00\x30" + good[12:]]
        for datagram in hostile:
            sock.sendto(datagram, (SERVER, 53))
        with self.assertRaises(socket.timeout):
            sock.recvfrom(4096)
        self.assertEqual(query("dig", "web.example.test"), ("NOERROR", ["10.0.0.1", "10.0.0.2"]))


class ServerWithoutForwarding(unittest.TestCase):
    def test_unknown_names_get_nxdomain_and_a_large_answer_is_truncated(self):
        many = "$ORIGIN example.test.\n" + "".join(
            "many IN A 10.1.0.%d\n" % i for i in range(1, 61))
        server = DnsServer(records=many, forward_to="false")
        try:
            for client in ("dig", "kdig"):
                self.assertEqual(query(client, "nothing.example.test"), ("NXDOMAIN", []))
            flags = answer_flags("many.example.test")
            self.assertIn("tc", flags)
            self.assertNotIn("aa", flags)
            raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(raw.close)
            raw.settimeout(5)
            raw.sendto(dnslib.DNSRecord.question("many.example.test").pack(), (SERVER, 53))
            data, _ = raw.recvfrom(4096)
            self.assertLessEqual(len(data), 512)
            reply = dnslib.DNSRecord.parse(data)
            self.assertEqual([str(r.rdata) for r in reply.rr],
                             ["10.1.0.%d" % i for i in range(1, len(reply.rr) + 1)])
            self.assertGreater(len(reply.rr), 20)
        finally:
            server.stop()


class Reload(unittest.TestCase):
    def test_a_changed_record_file_is_picked_up_and_a_broken_one_reported_once(self):
        server = DnsServer(records="$ORIGIN example.test.\nweb IN A 10.0.0.1\n", forward_to="false")
        try:
            folder = server.folder
            # A broken edit: reported once, the old records keep answering.
            folder.write("cfg/dnsrecord.txt", "$ORIGIN example.test.\nweb IN A\n")
            deadline = time.monotonic() + 60
            while "cfg/dnsrecord.txt (Line 2): Wrong DNS record format" not in folder.read("log/error.log"):
                self.assertLess(time.monotonic(), deadline, folder.read("log/error.log"))
                self.assertEqual(query("dig", "web.example.test"), ("NOERROR", ["10.0.0.1"]))
                time.sleep(0.5)
            folder.write("cfg/dnsrecord.txt", "$ORIGIN example.test.\nweb IN A 10.0.0.77\n")
            while query("kdig", "web.example.test") != ("NOERROR", ["10.0.0.77"]):
                self.assertLess(time.monotonic(), deadline + 30, folder.status_log())
                time.sleep(0.5)
            self.assertEqual(folder.read("log/error.log").count("Wrong DNS record format"), 1)
        finally:
            server.stop()

    def test_a_bind_failure_names_the_privilege_it_needs(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        folder = ProgramFolder()
        self.addCleanup(folder.close)
        folder.write("cfg/dns.txt", "dnsServerIP=127.0.0.1\ndnsForwardTo=false\n")
        subprocess.run(["chmod", "-R", "a+rwX", folder.root], check=True)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 folder.path("corvane_cmd"), "--with-dns-server"],
                                cwd=folder.root, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1)
        log = folder.read("log/error.log")
        self.assertIn("Cannot bind to 127.0.0.1:53", log)
        self.assertIn("CAP_NET_BIND_SERVICE", log)


if __name__ == "__main__":
    unittest.main()
