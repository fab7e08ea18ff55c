"""The key store end to end: pelorix-sim, its shell's `crypto` command and the TlsCrypto channel
driven as the other side drives them."""

import re
import subprocess

import pytest

from otherside import CliClient, IntercomStatus
from otherside.crypto_backup import CryptoBackupClient
from otherside.tls_crypto import TlsCryptoClient

PROMPT = b"\r\n917>: "
KEY_AREA_SIZE = 0x5000


class Device:
    """One running pelorix-sim with a shell session and a TlsCrypto client on its link."""

    def __init__(self, sim):
        self.sim = sim
        self.received = []  # every payload the firmware sent, on any channel
        self.link = sim.attach(observer=self._observe)
        assert self.link.status == IntercomStatus.Ok, sim.output()[-2000:]
        self.cli = CliClient(self.link)
        assert self.cli.open(20), sim.output()[-2000:]
        start = self.cli.mark()
        assert self.cli.spawn()
        assert self.cli.wait_output(PROMPT, timeout=20, start=start) is not None, sim.output()[-2000:]
        self.tls = TlsCryptoClient(self.link)
        self.backup = CryptoBackupClient(self.link)

    def _observe(self, kind, detail):
        if kind == "frame":
            self.received.append(bytes(detail[1]))

    def run(self, line, timeout=60):
        """Output of one shell command line, as text, between its echo and the next prompt."""
        start = self.cli.mark()
        assert self.cli.send_keys(line.encode() + b"\r")
        out = self.cli.wait_output(PROMPT, timeout=timeout, start=start)
        assert out is not None, (line, bytes(self.cli.output[start:]), self.sim.output()[-3000:])
        return out[len(line) + 2 : -len(PROMPT)].decode()

    def crypto(self, args, ok=True, timeout=60):
        """`crypto args`; checks that it ends with the RET line for ok (True, False, or None: any)."""
        out = self.run("crypto " + args, timeout)
        rets = re.findall(r"RET: (\d)\r\n", out + "\r\n")
        assert rets, out
        if ok is not None:
            assert rets[-1] == ("0" if ok else "1"), out
        return out

    def read_key(self, partition, key_type, key_id):
        """The data bytes of a record, from `crypto read`'s hex dump."""
        out = self.crypto(f"read {partition} {key_type} {key_id:x}")
        dump = out.split("key_data:\r\n", 1)[1]
        return bytes.fromhex("".join(re.findall(r"(?<= )[0-9a-f]{2}(?= )", dump)))

    def write_key(self, partition, key_type, key_id, data, wrap=0):
        return self.crypto(f"write {partition} {key_type} {key_id:x} {wrap} {len(data)} {data.hex()}")

    def list_keys(self, partition):
        out = self.crypto(f"list {partition}", ok=None)
        return [(int(t), int(i, 16)) for t, i in re.findall(r"key:\t\d\t(\d+)\t0x([0-9A-F]{8})\r\n", out)]


@pytest.fixture
def device(pelorix_sim):
    return Device(pelorix_sim)


def openssl(*args, input=None, check=True):
    done = subprocess.run(["openssl", *args], input=input, capture_output=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr.decode()
    return done
