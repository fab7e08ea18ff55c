"""Provisioning for the proof: the Matter setup, attestation and device-information records written
into the key store with the shell's `crypto write`, as a factory station does on a fresh device
(the attestation key wrapped by the processor)."""

import re
import struct

from otherside import CliClient, IntercomStatus

PROMPT = b"\r\n917>: "

MATTER_ATTESTATION, MATTER_SETUP, MATTER_DEVICE_INFO = 13, 14, 15
VENDOR_ID = 0xFFF1
PRODUCT_ID = 0x8000
DEVICE_INFO = {
    2: b"Pelorix",
    3: b"ORNEL Pad",
    4: b"ORNEL-PAD-1",
    5: b"https://pelorix.example/ornel-pad",
    6: b"ORNEL Pad radio",
    7: b"PX0000000001",
}
MANUFACTURING_DATE = (2026, 11, 30)


class Shell:
    """A shell session on a running pelorix-sim's link."""

    def __init__(self, sim):
        self.sim = sim
        self.link = sim.attach()
        assert self.link.status == IntercomStatus.Ok, sim.output()[-3000:]
        self.cli = CliClient(self.link)
        assert self.cli.open(30), sim.output()[-3000:]
        start = self.cli.mark()
        assert self.cli.spawn()
        assert self.cli.wait_output(PROMPT, timeout=30, start=start) is not None, sim.output()[-3000:]

    def run(self, line, timeout=60):
        start = self.cli.mark()
        assert self.cli.send_keys(line.encode() + b"\r")
        out = self.cli.wait_output(PROMPT, timeout=timeout, start=start)
        assert out is not None, (line, bytes(self.cli.output[start:]), self.sim.output()[-3000:])
        return out[len(line) + 2: -len(PROMPT)].decode(errors="replace")

    def crypto_write(self, key_type, key_id, data, wrap=False):
        out = self.run(f"crypto write 0 {key_type} {key_id:x} {int(wrap)} {len(data)} {data.hex()}")
        assert re.findall(r"RET: (\d)", out)[-1:] == ["0"], out
        return out


def records(credentials, setup, discriminator):
    """(type, id, bytes, wrap) of every record a provisioned device holds."""
    dac_key = (credentials / "dac-key.bin").read_bytes()
    assert len(dac_key) == 65 + 32
    year, month, day = MANUFACTURING_DATE
    return [
        (MATTER_SETUP, 0, bytes.fromhex(setup["salt"]), False),
        (MATTER_SETUP, 1, bytes.fromhex(setup["verifier"]), False),
        (MATTER_SETUP, 2, struct.pack("<I", setup["iterations"]), False),
        (MATTER_SETUP, 3, struct.pack("<H", discriminator), False),
        (MATTER_SETUP, 4, struct.pack("<I", setup["passcode"]), False),
        (MATTER_ATTESTATION, 0, dac_key[65:], True),
        (MATTER_ATTESTATION, 1, (credentials / "dac.der").read_bytes(), False),
        (MATTER_ATTESTATION, 2, (credentials / "pai.der").read_bytes(), False),
        (MATTER_DEVICE_INFO, 0, struct.pack("<H", VENDOR_ID), False),
        (MATTER_DEVICE_INFO, 1, struct.pack("<H", PRODUCT_ID), False),
        *[(MATTER_DEVICE_INFO, key_id, text, False) for key_id, text in DEVICE_INFO.items()],
        (MATTER_DEVICE_INFO, 8, struct.pack("<HBB", year, month, day), False),
    ]


def provision_device(sim, credentials, setup, discriminator):
    """Writes every record through the shell of a running pelorix-sim."""
    shell = Shell(sim)
    for key_type, key_id, data, wrap in records(credentials, setup, discriminator):
        shell.crypto_write(key_type, key_id, data, wrap)
