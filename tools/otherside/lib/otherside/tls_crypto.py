"""The "TlsCrypto" channel: the device's certificates and signatures made with its private keys,
which never leave the chip."""

import enum
import struct
from dataclasses import dataclass

from .channel_frames import ChannelFrames
from .codec import IntercomChannelId

TLS_CRYPTO_REQUEST_SIZE = 812
TLS_CRYPTO_RESPONSE_SIZE = 808
TLS_CRYPTO_MESSAGE_MAX = 800
TLS_CRYPTO_CERTIFICATE_MAX = 800
TLS_CRYPTO_SIGNATURE_MAX = 80


class TlsCryptoKeyId(enum.IntEnum):
    Intermediate = 0
    Device = 1


class TlsCryptoRequestType(enum.IntEnum):
    GetCertificate = 0
    SignMessage = 1


class TlsCryptoStatus(enum.IntEnum):
    Ok = 0
    ErrorTimeout = 1
    ErrorInternal = 2


def encode_request(request_type, request_id, key_id, message=b"", length=None):
    """812 bytes: type, pad, id, key id, 3 pad, 800 message bytes, 32-bit length (default: the
    message's own; a test may claim another)."""
    if len(message) > TLS_CRYPTO_MESSAGE_MAX:
        raise ValueError(f"a message is at most {TLS_CRYPTO_MESSAGE_MAX} bytes")
    length = len(message) if length is None else length
    return struct.pack("<BxHB3x800sI", request_type, request_id, key_id, message, length)


@dataclass
class TlsCryptoResponse:
    type: int
    status: int
    id: int
    payload: bytes  # the certificate or the signature, as long as its length field says

    @property
    def ok(self):
        return self.status == TlsCryptoStatus.Ok


def decode_response(payload):
    """The response in an 808-byte payload; ValueError for another size or a length past its field."""
    if len(payload) != TLS_CRYPTO_RESPONSE_SIZE:
        raise ValueError(f"a response is {TLS_CRYPTO_RESPONSE_SIZE} bytes, got {len(payload)}")
    request_type, status, request_id = struct.unpack_from("<BBH", payload)
    data = b""
    if status == TlsCryptoStatus.Ok:
        if request_type == TlsCryptoRequestType.GetCertificate:
            (length,) = struct.unpack_from("<I", payload, 804)
            limit = TLS_CRYPTO_CERTIFICATE_MAX
        else:
            (length,) = struct.unpack_from("<I", payload, 84)
            limit = TLS_CRYPTO_SIGNATURE_MAX
        if length > limit:
            raise ValueError(f"length {length} is past its {limit}-byte field")
        data = bytes(payload[4 : 4 + length])
    return TlsCryptoResponse(request_type, status, request_id, data)


class TlsCryptoClient:
    """Requests on a Link , one at a time as the firmware expects."""

    def __init__(self, link, open_channel=True):
        self.link = link
        self.next_id = 1
        if open_channel:
            link.open_channel(IntercomChannelId.TlsCrypto)
        self.frames = ChannelFrames(link, IntercomChannelId.TlsCrypto)

    def send_raw(self, payload, timeout=10.0):
        return self.link.send(IntercomChannelId.TlsCrypto, payload, timeout=timeout) == len(payload)

    def wait_response(self, timeout=10.0):
        payload = self.frames.take(timeout)
        return None if payload is None else decode_response(payload)

    def request(self, request_type, key_id, message=b"", length=None, timeout=10.0):
        """The response to one request, or None if none came in time."""
        request_id = self.next_id
        self.next_id = (self.next_id + 1) & 0xFFFF
        if not self.send_raw(encode_request(request_type, request_id, key_id, message, length), timeout):
            return None
        response = self.wait_response(timeout)
        if response is not None and response.id != request_id:
            raise ValueError(f"response to request {response.id}, expected {request_id}")
        return response

    def get_certificate(self, key_id, timeout=10.0):
        return self.request(TlsCryptoRequestType.GetCertificate, key_id, timeout=timeout)

    def sign(self, key_id, message, timeout=10.0):
        return self.request(TlsCryptoRequestType.SignMessage, key_id, message, timeout=timeout)
