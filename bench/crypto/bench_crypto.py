#!/usr/bin/python3
"""The TLS signing path and the key-area backup through the whole chip, link wire at its baud.

- crypto_sign_roundtrip_ms_{median,p99}: a SignMessage request for a 130-byte message (the size
  of a TLS 1.3 CertificateVerify content) from the other side's emulator to its response, with
  the device key made on the device and stored wrapped;
- crypto_sign_mbedtls_in_process_ms_median: the same signature made with mbedTLS in one process
  (sign_native), and the round trip's ratio to it;
- the round trip's ratio to a dedicated secure element that signs P-256 in 60 to 115 ms (a widely
  used one): below 1 is faster;
- crypto_backup_read_ms: reading the whole 20 KiB key area (Ask and 40 packets), and its ratio to
  the wire-time floor of 41 frames of 1024 bytes at 11,250,000 baud, 10 bits a byte.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import CliClient, IntercomStatus, Link  # noqa: E402
from otherside.console import read_version_id  # noqa: E402
from otherside.crypto_backup import CryptoBackupClient  # noqa: E402
from otherside.tls_crypto import TlsCryptoClient, TlsCryptoKeyId  # noqa: E402

SYNC_TIMEOUT_S = 20.0
FRAME_WIRE_MS = 1024 * 10 / 11_250_000 * 1000
SECURE_ELEMENT_MS = (60.0, 115.0)
MESSAGE = bytes(range(130))
PROMPT = b"\r\n917>: "


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def provision(link):
    cli = CliClient(link)
    if not cli.open(20) or not cli.spawn():
        raise RuntimeError("no shell")
    if cli.wait_output(PROMPT, timeout=20) is None:
        raise RuntimeError("no prompt")
    start = cli.mark()
    cli.send_keys(b"crypto gen_csr 0 11 0 CN=bench\r")
    out = cli.wait_output(b"write private key SUCCESS", timeout=60, start=start)
    if out is None:
        raise RuntimeError("no device key: " + bytes(cli.output[start:]).decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="pxcrypto-"))
    log_path = workdir / "sim.log"
    command = [args.sim, "--state", str(workdir / "state"), "--link", str(workdir / "link.sock"),
               "--control", str(workdir / "control.sock")]
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    link = None
    try:
        deadline = time.monotonic() + 20
        while not (workdir / "link.sock").exists():
            if time.monotonic() > deadline:
                raise RuntimeError("no link socket")
            time.sleep(0.05)
        link = Link.connect(workdir / "link.sock")
        link.sync(read_version_id(Path(args.sim).parent), timeout=SYNC_TIMEOUT_S)
        if link.status != IntercomStatus.Ok:
            raise RuntimeError(f"link {link.status.name}")
        provision(link)
        tls = TlsCryptoClient(link)
        samples = []
        for i in range(args.rounds + 5):
            start = time.monotonic()
            response = tls.sign(TlsCryptoKeyId.Device, MESSAGE)
            elapsed = (time.monotonic() - start) * 1000
            if response is None or not response.ok:
                raise RuntimeError(f"signature {i} failed")
            if i >= 5:  # the first ones warm up caches and the processor thread
                samples.append(elapsed)
        median = statistics.median(samples)
        result("crypto_sign_roundtrip_ms_median", median, "ms")
        result("crypto_sign_roundtrip_ms_p99", p99(samples), "ms")
        native = subprocess.run([args.native, MESSAGE.hex(), str(args.rounds)], capture_output=True,
                                text=True, check=True, timeout=600)
        native_ms = float(native.stdout.strip()) / 1000
        result("crypto_sign_mbedtls_in_process_ms_median", native_ms, "ms")
        result("crypto_sign_roundtrip_vs_mbedtls_ratio", median / native_ms, "ratio")
        result("crypto_sign_roundtrip_vs_secure_element_60ms_ratio", median / SECURE_ELEMENT_MS[0], "ratio")
        result("crypto_sign_roundtrip_vs_secure_element_115ms_ratio", median / SECURE_ELEMENT_MS[1], "ratio")

        backup = CryptoBackupClient(link)
        reads = []
        for _ in range(5):
            start = time.monotonic()
            area = backup.read_all(timeout=30)
            reads.append((time.monotonic() - start) * 1000)
            assert len(area) == 0x5000
        read_ms = statistics.median(reads)
        floor_ms = 41 * FRAME_WIRE_MS
        result("crypto_backup_read_ms", read_ms, "ms")
        result("crypto_backup_read_wire_floor_ms", floor_ms, "ms")
        result("crypto_backup_read_vs_wire_floor_ratio", read_ms / floor_ms, "ratio")
    finally:
        if link is not None:
            link.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
