"""Provisioning of the firmware's Matter identity: the key-store records its Matter port reads,
written through the shell's `crypto write` / `crypto gen` as a factory station would.

    creds = load_credentials(DIR)           # dac.der, pai.der, dac-key.bin (public || private)
    setup = SetupData(passcode=20202021, discriminator=3840)
    info = DeviceInfo(vendor_id=0xFFF1, product_id=0x8000, serial_number="PAD-0001")
    results = provision(run_line, creds, setup, info)   # run_line("crypto ...") -> output text

Records (Main partition; numbers little-endian, texts without terminator):

    MatterSetup (14)        00 SPAKE2+ salt, 01 verifier (w0 || L, 97 bytes), 02 iterations,
                            03 discriminator (16-bit), 04 passcode (32-bit)
    MatterAttestation (13)  00 DAC private key (32 bytes, wrapped by the chip), 01 DAC, 02 PAI
    MatterDeviceInfo (15)   00 vendor id, 01 product id, 02 vendor name, 03 product name,
                            04 part number, 05 product URL, 06 product label, 07 serial number,
                            08 manufacturing date (year 16-bit, month, day)
    Aes128 (0) 4D4B454B     the key that seals the Matter store's secrets, made by the chip

The certification declaration (cd.der) is not stored: the main controller sends it in its
Initialization frame. The store is append-only: a record that exists already with the same bytes
counts as written, one with other bytes fails (wipe partition 0 first to provision anew).
"""

import datetime
import hashlib
import re
import secrets
from dataclasses import dataclass, field
from pathlib import Path

TYPE_AES128 = 0
TYPE_MATTER_ATTESTATION = 13
TYPE_MATTER_SETUP = 14
TYPE_MATTER_DEVICE_INFO = 15
KEK_ID = 0x4D4B454B
MAX_RECORD = 996

# Passcodes Matter forbids (trivial or sequential).
INVALID_PASSCODES = {
    0,
    11111111,
    22222222,
    33333333,
    44444444,
    55555555,
    66666666,
    77777777,
    88888888,
    99999999,
    12345678,
    87654321,
}

# Longest value of each Basic Information text attribute.
TEXT_LIMITS = {
    "vendor_name": 32,
    "product_name": 32,
    "part_number": 32,
    "product_url": 256,
    "product_label": 64,
    "serial_number": 32,
}

# P-256 (SEC 2): field prime, group order, base point.
_P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
_A = _P - 3
_G = (
    0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
    0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5,
)


def _point_add(p, q):
    """Affine addition on P-256; None is the point at infinity."""
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % _P == 0:
        return None
    if p == q:
        slope = (3 * p[0] * p[0] + _A) * pow(2 * p[1], -1, _P) % _P
    else:
        slope = (q[1] - p[1]) * pow(q[0] - p[0], -1, _P) % _P
    x = (slope * slope - p[0] - q[0]) % _P
    return x, (slope * (p[0] - x) - p[1]) % _P


def p256_public_point(scalar):
    """scalar x G as the uncompressed SEC 1 encoding (65 bytes)."""
    if not 0 < scalar < _N:
        raise ValueError("scalar out of range")
    result, addend = None, _G
    while scalar:
        if scalar & 1:
            result = _point_add(result, addend)
        addend = _point_add(addend, addend)
        scalar >>= 1
    return b"\x04" + result[0].to_bytes(32, "big") + result[1].to_bytes(32, "big")


def spake2p_verifier(passcode, salt, iterations):
    """The SPAKE2+ verifier a Matter device stores: w0 (32 bytes) || L = w1 x G (65 bytes)."""
    ws = hashlib.pbkdf2_hmac("sha256", passcode.to_bytes(4, "little"), salt, iterations, 80)
    w0 = int.from_bytes(ws[:40], "big") % _N
    w1 = int.from_bytes(ws[40:], "big") % _N
    return w0.to_bytes(32, "big") + p256_public_point(w1)


@dataclass
class Credentials:
    dac: bytes  # DER
    pai: bytes  # DER
    dac_key: bytes  # the 32-byte private scalar


def load_credentials(directory):
    """dac.der, pai.der and dac-key.bin (65-byte public key then 32-byte scalar, or the scalar
    alone) from directory; ValueError when one is missing or malformed."""
    directory = Path(directory)
    try:
        dac = (directory / "dac.der").read_bytes()
        pai = (directory / "pai.der").read_bytes()
        key = (directory / "dac-key.bin").read_bytes()
    except OSError as err:
        raise ValueError(f"credentials in {directory}: {err}") from None
    if len(key) == 97:
        key = key[65:]
    if len(key) != 32:
        raise ValueError(f"{directory / 'dac-key.bin'}: {len(key)} bytes, not 97 or 32")
    for name, der in (("dac.der", dac), ("pai.der", pai)):
        if not der or der[0] != 0x30 or len(der) > MAX_RECORD:
            raise ValueError(f"{directory / name}: not a DER certificate of at most {MAX_RECORD} bytes")
    return Credentials(dac=dac, pai=pai, dac_key=key)


@dataclass
class SetupData:
    passcode: int = 20202021
    discriminator: int = 3840
    iterations: int = 1000
    salt: bytes = field(default_factory=lambda: secrets.token_bytes(32))

    def check(self):
        if not 1 <= self.passcode <= 99999998 or self.passcode in INVALID_PASSCODES:
            raise ValueError(f"passcode {self.passcode} is not allowed")
        if not 0 <= self.discriminator <= 0xFFF:
            raise ValueError(f"discriminator {self.discriminator} is not 12 bits")
        if not 1000 <= self.iterations <= 100000:
            raise ValueError(f"iterations {self.iterations} outside 1000..100000")
        if not 16 <= len(self.salt) <= 32:
            raise ValueError(f"salt of {len(self.salt)} bytes, not 16..32")


@dataclass
class DeviceInfo:
    vendor_id: int = 0xFFF1
    product_id: int = 0x8000
    vendor_name: str = "Pelorix"
    product_name: str = "ORNEL Pad"
    part_number: str = ""
    product_url: str = ""
    product_label: str = ""
    serial_number: str = ""
    manufacturing_date: datetime.date = None

    def check(self):
        for name in ("vendor_id", "product_id"):
            if not 0 <= getattr(self, name) <= 0xFFFF:
                raise ValueError(f"{name} is not 16 bits")
        for name, limit in TEXT_LIMITS.items():
            if len(getattr(self, name).encode("utf-8")) > limit:
                raise ValueError(f"{name} longer than {limit} bytes")


@dataclass
class Record:
    name: str
    key_type: int
    key_id: int
    data: bytes = b""
    wrap: bool = False
    generate: bool = False  # made by the chip (`crypto gen`), never seen here


def records(creds, setup, info):
    """The records to write, in order (the secrets' records last but one, the chip's key last)."""
    setup.check()
    info.check()
    out = [
        Record("spake2p salt", TYPE_MATTER_SETUP, 0x00, setup.salt),
        Record("spake2p verifier", TYPE_MATTER_SETUP, 0x01, spake2p_verifier(setup.passcode, setup.salt, setup.iterations)),
        Record("spake2p iterations", TYPE_MATTER_SETUP, 0x02, setup.iterations.to_bytes(4, "little")),
        Record("discriminator", TYPE_MATTER_SETUP, 0x03, setup.discriminator.to_bytes(2, "little")),
        Record("passcode", TYPE_MATTER_SETUP, 0x04, setup.passcode.to_bytes(4, "little")),
        Record("dac", TYPE_MATTER_ATTESTATION, 0x01, creds.dac),
        Record("pai", TYPE_MATTER_ATTESTATION, 0x02, creds.pai),
        Record("vendor id", TYPE_MATTER_DEVICE_INFO, 0x00, info.vendor_id.to_bytes(2, "little")),
        Record("product id", TYPE_MATTER_DEVICE_INFO, 0x01, info.product_id.to_bytes(2, "little")),
    ]
    for key_id, name in enumerate(TEXT_LIMITS, start=0x02):
        text = getattr(info, name)
        if text:
            out.append(Record(name.replace("_", " "), TYPE_MATTER_DEVICE_INFO, key_id, text.encode("utf-8")))
    if info.manufacturing_date is not None:
        d = info.manufacturing_date
        out.append(Record("manufacturing date", TYPE_MATTER_DEVICE_INFO, 0x08, d.year.to_bytes(2, "little") + bytes([d.month, d.day])))
    out.append(Record("dac key", TYPE_MATTER_ATTESTATION, 0x00, creds.dac_key, wrap=True))
    out.append(Record("key-encryption key", TYPE_AES128, KEK_ID, generate=True))
    return out


def command_line(record):
    """The shell line that stores the record in partition 0."""
    if record.generate:
        return f"crypto gen 0 {record.key_type} {record.key_id:X} 1"
    return f"crypto write 0 {record.key_type} {record.key_id:X} {int(record.wrap)} {len(record.data)} {record.data.hex()}"


def read_back(run_line, record):
    """The record's stored bytes through `crypto read`, or None when it cannot be read."""
    out = run_line(f"crypto read 0 {record.key_type} {record.key_id:X}")
    if "RET: 0" not in out or "key_data:" not in out:
        return None
    dump = out.split("key_data:", 1)[1]
    return bytes.fromhex("".join(re.findall(r"(?<= )[0-9a-f]{2}(?= )", dump)))


def provision(run_line, creds, setup, info):
    """Writes every record; [(record, "written" | "present" | error text)]. A record already stored
    with the same bytes is "present"; a wrapped or generated one that exists is "present" too (its
    stored form cannot be compared). Stops at the first failure."""
    results = []
    for record in records(creds, setup, info):
        out = run_line(command_line(record))
        if re.search(r"RET: 0\r?\n", out + "\n") and "ERROR" not in out and "Error" not in out:
            results.append((record, "written"))
            continue
        if "Duplicate key" in out:
            if record.wrap or record.generate:
                results.append((record, "present"))
                continue
            if read_back(run_line, record) == record.data:
                results.append((record, "present"))
                continue
            results.append((record, "stored with other bytes (wipe partition 0 to provision anew)"))
            return results
        lines = [line.strip() for line in out.splitlines() if line.strip()]
        results.append((record, " / ".join(lines[-3:]) or "no answer"))
        return results
    return results


def succeeded(results):
    return bool(results) and all(outcome in ("written", "present") for _, outcome in results)


SHELL_PROMPT = b"\r\n917>: "


class ShellSession:
    """One shell session on the Cli channel; `run(line)` is the `run_line` of `provision`."""

    def __init__(self, link, timeout=20.0):
        from .cli import CliClient

        self.cli = CliClient(link)
        if not self.cli.open(timeout):
            raise RuntimeError("the firmware's Cli channel did not become ready")
        start = self.cli.mark()
        if not self.cli.spawn() or self.cli.wait_output(SHELL_PROMPT, timeout, start) is None:
            raise RuntimeError("no shell prompt from the firmware")

    def run(self, line, timeout=60.0):
        start = self.cli.mark()
        if not self.cli.send_keys(line.encode() + b"\r"):
            raise RuntimeError("the link did not take the command")
        out = self.cli.wait_output(SHELL_PROMPT, timeout, start)
        if out is None:
            raise RuntimeError(f"no prompt after {line.split(' ', 3)[:3]}")
        return out[len(line) + 2 : -len(SHELL_PROMPT)].decode(errors="replace")

    def close(self):
        self.cli.disconnect()
        self.cli.close()


def _int(text):
    return int(text, 0)


def add_arguments(command):
    command.add_argument("credentials", help="directory with dac.der, pai.der and dac-key.bin")
    command.add_argument("--passcode", type=_int, default=20202021, help="setup passcode (default 20202021)")
    command.add_argument("--discriminator", type=_int, default=3840, help="12-bit discriminator (default 3840)")
    command.add_argument("--iterations", type=_int, default=1000, help="PBKDF2 iterations (default 1000)")
    command.add_argument("--salt", type=bytes.fromhex, help="SPAKE2+ salt in hex, 16-32 bytes (default random)")
    command.add_argument("--vendor-id", type=_int, default=0xFFF1, help="default 0xFFF1, the test vendor")
    command.add_argument("--product-id", type=_int, default=0x8000, help="default 0x8000")
    for name in TEXT_LIMITS:
        flag = "--" + name.replace("_", "-")
        command.add_argument(flag, default=DeviceInfo.__dataclass_fields__[name].default, help=f"Basic Information {name}")
    command.add_argument("--manufacturing-date", type=datetime.date.fromisoformat, help="YYYY-MM-DD")


def run_command(args, connect, out):
    """`otherside provision-matter`: 0 when every record is stored, 1 otherwise, 2 for bad input."""
    try:
        creds = load_credentials(args.credentials)
        setup = SetupData(passcode=args.passcode, discriminator=args.discriminator, iterations=args.iterations)
        if args.salt is not None:
            setup.salt = args.salt
        info = DeviceInfo(vendor_id=args.vendor_id, product_id=args.product_id, manufacturing_date=args.manufacturing_date)
        for name in TEXT_LIMITS:
            setattr(info, name, getattr(args, name))
        records(creds, setup, info)  # checks every value before the link is touched
    except ValueError as err:
        print(f"otherside: {err}", file=out)
        return 2
    link, error = connect(args, channels=[4])
    if link is None:
        print(f"otherside: {error}", file=out)
        return 1
    try:
        session = ShellSession(link)
        results = provision(session.run, creds, setup, info)
        session.close()
    except RuntimeError as err:
        print(f"otherside: {err}", file=out)
        return 1
    finally:
        link.close()
    for record, outcome in results:
        print(f"{record.name}: {outcome}", file=out)
    return 0 if succeeded(results) else 1
