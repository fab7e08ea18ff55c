"""The device's TLS identity proven with OpenSSL: a CSR made on the device, a certificate from a
test CA, signatures over the TlsCrypto channel, and a TLS 1.3 handshake with client
authentication against `openssl s_server` in which the firmware signs the client's
CertificateVerify and the private key stays in the key store."""

import hashlib
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import openssl
from otherside.tls_crypto import (
    TLS_CRYPTO_MESSAGE_MAX,
    TlsCryptoKeyId,
    TlsCryptoRequestType,
    TlsCryptoStatus,
    encode_request,
)

tlslite = pytest.importorskip("tlslite", reason="tlslite-ng comes with the test venv (scripts/bootstrap)")
from tlslite import HandshakeSettings, TLSConnection, X509, X509CertChain  # noqa: E402
from tlslite.keyexchange import KeyExchange  # noqa: E402

DEVICE_SUBJECT = "CN=pelorix-device, O=Ornel, C=DE"
TLS_DEVICE_ID = 0x11


def record_data(flash, key_type, key_id, partition_first=0):
    """The data of the first record of (type, id) in a partition image, read as the format says."""
    at = partition_first
    while flash[at : at + 4] == bytes.fromhex("58524c50"):
        size = int.from_bytes(flash[at + 6 : at + 8], "little")
        rtype = int.from_bytes(flash[at + 8 : at + 12], "little")
        rid = int.from_bytes(flash[at + 16 : at + 20], "little")
        if (rtype, rid) == (key_type, key_id):
            return flash[at + 28 : at + 28 + size]
        at += 28 + size
    return None


@pytest.fixture
def provisioned(device, tmp_path):
    """A device with a TLS key made on the device, its CSR verified and signed by a test CA, and
    the certificate stored as the device certificate."""
    assert "Generated CSR successfully" in device.crypto(f"gen_csr 0 11 0 {DEVICE_SUBJECT}")
    csr = tmp_path / "device.csr.der"
    csr.write_bytes(device.read_key(0, 11, TLS_DEVICE_ID))
    verified = openssl("req", "-inform", "DER", "-in", str(csr), "-verify", "-noout", "-subject")
    words = (verified.stdout + verified.stderr).decode()
    # openssl req -verify exits 0 whatever the outcome: its words tell.
    assert "verify OK" in words and "verify failure" not in words, words
    assert "CN = pelorix-device" in words, words

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(tmp_path / "ca.key"), "-out", str(tmp_path / "ca.pem"),
            "-subj", "/CN=Pelorix Test CA", "-days", "2")
    cert = tmp_path / "device.crt.der"
    openssl("x509", "-req", "-inform", "DER", "-in", str(csr), "-CA", str(tmp_path / "ca.pem"),
            "-CAkey", str(tmp_path / "ca.key"), "-CAcreateserial", "-days", "2",
            "-outform", "DER", "-out", str(cert))
    assert "write SUCCESS" in device.write_key(0, 12, TLS_DEVICE_ID, cert.read_bytes())
    return tmp_path


def test_get_certificate_returns_the_stored_certificate_exactly(device, provisioned):
    response = device.tls.get_certificate(TlsCryptoKeyId.Device)
    assert response.ok
    assert response.payload == (provisioned / "device.crt.der").read_bytes()
    missing = device.tls.get_certificate(TlsCryptoKeyId.Intermediate)
    assert missing.status == TlsCryptoStatus.ErrorInternal
    assert device.sim.wait_output(f"GetCertificate ({missing.id}) failed with error: 2", 10)


def test_every_signature_verifies_with_openssl_against_the_certificate(device, provisioned):
    openssl("x509", "-inform", "DER", "-in", str(provisioned / "device.crt.der"), "-pubkey", "-noout",
            "-out", str(provisioned / "device.pub.pem"))
    for i, message in enumerate([b"", b"hello", bytes(range(256)) * 3 + bytes(32)]):
        assert len(message) <= TLS_CRYPTO_MESSAGE_MAX
        response = device.tls.sign(TlsCryptoKeyId.Device, message)
        assert response.ok, device.sim.output()[-2000:]
        assert 8 <= len(response.payload) <= 72
        (provisioned / f"m{i}").write_bytes(message)
        (provisioned / f"s{i}").write_bytes(response.payload)
        done = openssl("dgst", "-sha256", "-verify", str(provisioned / "device.pub.pem"),
                       "-signature", str(provisioned / f"s{i}"), str(provisioned / f"m{i}"))
        assert b"Verified OK" in done.stdout
    # The key is wrapped: no warning about an unwrapped key.
    assert "Using unwrapped private key" not in device.sim.output()


class FirmwareKey:
    """tlslite's private-key interface, answered by the firmware over the TlsCrypto channel: sign()
    is handed the CertificateVerify content and sends it as it is; the firmware hashes and signs."""

    key_type = "ecdsa"

    def __init__(self, tls, public_key):
        self.tls = tls
        self.public_key = public_key
        self.signed = []

    def __len__(self):
        return 256

    def hasPrivateKey(self):
        return True

    def sign(self, data, padding=None, hashAlg="sha256", saltLen=None):
        assert hashAlg == "sha256"
        response = self.tls.sign(TlsCryptoKeyId.Device, bytes(data))
        assert response is not None and response.ok
        self.signed.append(bytes(data))
        return bytearray(response.payload)

    def verify(self, sigBytes, data, padding=None, hashAlg=None, saltLen=None):
        return self.public_key.verify(bytes(sigBytes), bytes(data), hashAlg="sha256")


class CertificatePublicKey:
    """Verification with the certificate's key, through python3-cryptography."""

    def __init__(self, der):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec

        self._key = x509.load_der_x509_certificate(der).public_key()
        self._ec, self._hashes = ec, hashes

    def verify(self, signature, data, hashAlg="sha256"):
        try:
            self._key.verify(signature, data, self._ec.ECDSA(self._hashes.SHA256()))
            return True
        except Exception:
            return False


@pytest.fixture
def content_to_key(monkeypatch):
    """tlslite hands an ECDSA key the digest of the TLS 1.3 CertificateVerify content; the
    firmware signs messages, so the client's content reaches the key unhashed."""
    original = KeyExchange.calcVerifyBytes

    def calc(version, handshake_hashes, signature_alg, premaster, client_random, server_random,
             prf_name=None, peer_tag=b"client", key_type="rsa"):
        if version == (3, 4) and peer_tag == b"client":
            return bytearray(b"\x20" * 64 + b"TLS 1.3, client CertificateVerify\x00") + handshake_hashes.digest(prf_name)
        return original(version, handshake_hashes, signature_alg, premaster, client_random, server_random,
                        prf_name, peer_tag, key_type)

    monkeypatch.setattr(KeyExchange, "calcVerifyBytes", staticmethod(calc))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def s_server(provisioned):
    """openssl s_server on loopback that demands a client certificate from the test CA."""
    d = provisioned
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            str(d / "server.key"), "-out", str(d / "server.csr"), "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
            str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-out", str(d / "server.pem"))
    port = free_port()
    log = open(d / "s_server.log", "wb")
    proc = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-tls1_3", "-Verify", "1",
         "-CAfile", str(d / "ca.pem"), "-cert", str(d / "server.pem"), "-key", str(d / "server.key"),
         "-www", "-naccept", "1"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    # The probe connection used up the only accept: start it once more for the test.
    proc.wait(10)
    proc = subprocess.Popen(proc.args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    time.sleep(0.3)
    yield port, d / "s_server.log"
    if proc.poll() is None:
        proc.terminate()
        proc.wait(10)
    log.close()


def test_tls13_handshake_with_client_auth_signed_inside_the_device(device, provisioned, s_server, content_to_key):
    port, server_log = s_server
    certificate = device.tls.get_certificate(TlsCryptoKeyId.Device)
    assert certificate.ok
    device_certificate = X509()
    device_certificate.parseBinary(bytearray(certificate.payload))
    chain = X509CertChain([device_certificate])
    key = FirmwareKey(device.tls, CertificatePublicKey(certificate.payload))
    settings = HandshakeSettings()
    settings.minVersion = (3, 4)
    settings.maxVersion = (3, 4)
    settings.ecdsaSigHashes = ["sha256"]
    # OpenSSL 3.0 has no certificate compression; tlslite-ng 0.8 would compress regardless.
    settings.certificate_compression_send = []
    settings.certificate_compression_receive = []

    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    connection = TLSConnection(sock)
    connection.handshakeClientCert(chain, key, settings=settings)
    assert connection.version == (3, 4)
    connection.write(b"GET / HTTP/1.0\r\n\r\n")
    page = b""
    while True:
        chunk = connection.read()
        if not chunk:
            break
        page += bytes(chunk)
    connection.close()
    assert page.startswith(b"HTTP/1.0 200 ok"), page[:200]
    assert b"TLSv1.3" in page

    # The server checked the certificate chain and the CertificateVerify made by the firmware.
    words = server_log.read_text(errors="replace")
    assert "verify return:1" in words and "pelorix-device" in words, words
    assert len(key.signed) == 1 and key.signed[0].startswith(b"\x20" * 64 + b"TLS 1.3, client CertificateVerify\x00")

    # The stored private key (wrapped) appears nowhere but in the simulated flash: not in what the
    # firmware sent over the link, not in its log, not in any other state file.
    flash = (device.sim.state_dir / "nwp-common-flash").read_bytes()
    stored = record_data(flash, 8, TLS_DEVICE_ID)
    assert stored is not None and len(stored) == 32
    assert all(stored not in payload for payload in device.received)
    assert stored not in device.sim.log_path.read_bytes()
    for path in Path(device.sim.state_dir).rglob("*"):
        if path.is_file() and path.name != "nwp-common-flash":
            assert stored not in path.read_bytes(), path
    assert hashlib.sha256(stored).digest() not in page


def test_a_second_request_during_a_signature_does_not_change_the_first(device, provisioned):
    public_key = CertificatePublicKey((provisioned / "device.crt.der").read_bytes())
    first, second = b"A" * 800, b"B" * 10
    assert device.tls.send_raw(encode_request(TlsCryptoRequestType.SignMessage, 901, TlsCryptoKeyId.Device, first))
    assert device.tls.send_raw(encode_request(TlsCryptoRequestType.SignMessage, 902, TlsCryptoKeyId.Device, second))
    responses = {r.id: r for r in (device.tls.wait_response(), device.tls.wait_response())}
    assert set(responses) == {901, 902}
    assert public_key.verify(responses[901].payload, first)
    assert public_key.verify(responses[902].payload, second)
