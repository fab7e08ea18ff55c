"""Malformed and out-of-place ATT and SMP PDUs from a bumble central, sent raw on the fixed
channels of a real link to the simulated processor's BLE host (ble-peripheral).

Every ATT request gets the error the Bluetooth Core standard names (commands and stray
confirmations get nothing); every broken pairing ends in Pairing Failed with its reason, and
gives no key. After all of it the same link still pairs, reads and writes normally, and the
program ends cleanly (under AddressSanitizer a memory fault would end it).
"""

import asyncio
import secrets
import struct

from bumble_rig import open_radio, stop_program
from bumble.crypto import EccKey
from test_ble_host import Peripheral, peripheral_binary, TIMEOUT_S

ATT_CID, SMP_CID = 0x0004, 0x0006

# ATT error codes and SMP pairing failure reasons, as the Bluetooth Core standard numbers them.
INVALID_HANDLE, READ_NOT_PERMITTED, WRITE_NOT_PERMITTED, INVALID_PDU = 0x01, 0x02, 0x03, 0x04
REQUEST_NOT_SUPPORTED, INVALID_OFFSET, ATTRIBUTE_NOT_FOUND = 0x06, 0x07, 0x0A
INVALID_ATTRIBUTE_VALUE_LENGTH, INSUFFICIENT_ENCRYPTION, UNSUPPORTED_GROUP_TYPE = 0x0D, 0x0F, 0x10
AUTHENTICATION_REQUIREMENTS, ENCRYPTION_KEY_SIZE, COMMAND_NOT_SUPPORTED = 0x03, 0x06, 0x07
UNSPECIFIED_REASON, INVALID_PARAMETERS, DHKEY_CHECK_FAILED = 0x08, 0x0A, 0x0B

# ble-peripheral's database: the Device Name (read only), the battery level (read, encrypted)
# and its CCCD, the UART-style RX (write only, encrypted, 240 bytes at most).
NAME, LEVEL, LEVEL_CCCD, UART_RX = 0x0003, 0x0012, 0x0013, 0x0022
DEVICE_NAME = b"ORNEL Pad"


def h16(v):
    return struct.pack("<H", v)


def error(request, handle, code):
    return bytes([0x01, request]) + h16(handle) + bytes([code])


def read(handle):
    return bytes([0x0A]) + h16(handle)


def write(handle, value, opcode=0x12):
    return bytes([opcode]) + h16(handle) + value


def prepare(handle, offset, value):
    return bytes([0x16]) + h16(handle) + h16(offset) + value


# Before the link is encrypted, at the default ATT_MTU: (what, PDU, the one answer or None).
ATT_UNENCRYPTED = [
    ("an unknown request", b"\x30\x01\x00", error(0x30, 0, REQUEST_NOT_SUPPORTED)),
    ("an unknown command", b"\x7F\x01\x00", None),
    ("a signed write this server does not take", write(NAME, b"x" * 12, 0xD2), None),
    ("a confirmation with no indication out", b"\x1E", None),
    ("a short read", b"\x0A\x03", error(0x0A, 0, INVALID_PDU)),
    ("a long read", b"\x0A\x03\x00\x00", error(0x0A, 0, INVALID_PDU)),
    ("a read of handle 0", read(0), error(0x0A, 0, INVALID_HANDLE)),
    ("a read of a handle past the database", read(0x0100), error(0x0A, 0x0100, INVALID_HANDLE)),
    ("a read of a write-only value", read(UART_RX), error(0x0A, UART_RX, READ_NOT_PERMITTED)),
    ("a read of a value that needs encryption", read(LEVEL),
     error(0x0A, LEVEL, INSUFFICIENT_ENCRYPTION)),
    ("a blob read past the end", b"\x0C" + h16(NAME) + h16(len(DEVICE_NAME) + 1),
     error(0x0C, NAME, INVALID_OFFSET)),
    ("a write of a read-only value", write(NAME, b"x"), error(0x12, NAME, WRITE_NOT_PERMITTED)),
    ("a write of a declaration", write(0x0002, b"x"), error(0x12, 0x0002, WRITE_NOT_PERMITTED)),
    ("a write of an unknown handle", write(0x0100, b"x"), error(0x12, 0x0100, INVALID_HANDLE)),
    ("a write with no handle", b"\x12\x22", error(0x12, 0, INVALID_PDU)),
    ("a write command to a read-only value", write(NAME, b"x", 0x52), None),
    ("a write command with no handle", b"\x52", None),
    ("information from handle 0", b"\x04" + h16(0) + h16(0xFFFF), error(0x04, 0, INVALID_HANDLE)),
    ("information for a reversed range", b"\x04" + h16(9) + h16(5), error(0x04, 9, INVALID_HANDLE)),
    ("information past the database", b"\x04" + h16(0x0100) + h16(0xFFFF),
     error(0x04, 0x0100, ATTRIBUTE_NOT_FOUND)),
    ("a short information request", b"\x04\x01\x00", error(0x04, 0, INVALID_PDU)),
    ("read by type with a 3-octet UUID", b"\x08" + h16(1) + h16(0xFFFF) + b"\x03\x28\x00",
     error(0x08, 0, INVALID_PDU)),
    ("read by group of a type that groups nothing", b"\x10" + h16(1) + h16(0xFFFF) + h16(0x2803),
     error(0x10, 1, UNSUPPORTED_GROUP_TYPE)),
    ("find by type value for a reversed range", b"\x06" + h16(5) + h16(1) + h16(0x2800),
     error(0x06, 5, INVALID_HANDLE)),
    ("an MTU exchange of the wrong length", b"\x02\xF0", error(0x02, 0, INVALID_PDU)),
    ("a prepared write of a read-only value", prepare(NAME, 0, b"x"),
     error(0x16, NAME, WRITE_NOT_PERMITTED)),
    ("a prepared write of an unknown handle", prepare(0x0100, 0, b"x"),
     error(0x16, 0x0100, INVALID_HANDLE)),
    ("an execute with nothing prepared", b"\x18\x01", b"\x19"),
    ("a short execute", b"\x18", error(0x18, 0, INVALID_PDU)),
]

# On the encrypted link, after an MTU exchange to 240.
ATT_ENCRYPTED = [
    ("a one-octet CCCD", write(LEVEL_CCCD, b"\x01"),
     error(0x12, LEVEL_CCCD, INVALID_ATTRIBUTE_VALUE_LENGTH)),
    ("a three-octet CCCD", write(LEVEL_CCCD, b"\x01\x00\x00"),
     error(0x12, LEVEL_CCCD, INVALID_ATTRIBUTE_VALUE_LENGTH)),
    ("a write of the read-only level", write(LEVEL, b"\x01"),
     error(0x12, LEVEL, WRITE_NOT_PERMITTED)),
    ("a read of the write-only RX, encrypted", read(UART_RX),
     error(0x0A, UART_RX, READ_NOT_PERMITTED)),
    ("a value over its maximum, in parts", [prepare(UART_RX, 0, b"a" * 200),
                                            prepare(UART_RX, 200, b"b" * 41), b"\x18\x01"],
     error(0x18, UART_RX, INVALID_ATTRIBUTE_VALUE_LENGTH)),
    ("parts with a gap between them", [prepare(UART_RX, 0, b"a" * 5),
                                       prepare(UART_RX, 10, b"b" * 5), b"\x18\x01"],
     error(0x18, UART_RX, INVALID_OFFSET)),
    ("parts cancelled", [prepare(UART_RX, 0, b"a" * 5), b"\x18\x00"], b"\x19"),
]

# Pairings that break the rules, one after another on the same link: (what, the PDUs before
# the broken one, the broken one, the reason). "key" and "random" stand for an honest central's
# public key and nonce. After a failure only a new Pairing Request is answered: a stray PDU
# sent in between gets nothing.
SC_REQUEST = bytes([0x01, 0x03, 0x00, 0x09, 16, 0x03, 0x03])  # SC + bonding, Just Works
STRAY = b"\x04" + bytes(16)
SMP_CASES = [
    ("an unknown code", [], b"\x20\x01", COMMAND_NOT_SUPPORTED),
    ("a security request, which only a peripheral sends", [SC_REQUEST], b"\x0B\x09",
     COMMAND_NOT_SUPPORTED),
    ("a pairing response from the central", [SC_REQUEST], bytes([0x02]) + SC_REQUEST[1:],
     COMMAND_NOT_SUPPORTED),
    ("a short pairing request", [], SC_REQUEST[:6], INVALID_PARAMETERS),
    ("a key shorter than 16 octets", [], SC_REQUEST[:4] + bytes([7]) + SC_REQUEST[5:],
     ENCRYPTION_KEY_SIZE),
    ("legacy pairing", [], SC_REQUEST[:3] + b"\x01" + SC_REQUEST[4:], AUTHENTICATION_REQUIREMENTS),
    ("a random before the public keys", [SC_REQUEST], b"\x04" + bytes(16), UNSPECIFIED_REASON),
    ("a second pairing request mid-pairing", [SC_REQUEST], SC_REQUEST, UNSPECIFIED_REASON),
    ("a short public key", [SC_REQUEST], b"\x0C" + bytes(40), INVALID_PARAMETERS),
    ("a public key off the curve", [SC_REQUEST], b"\x0C" + (1).to_bytes(32, "little") * 2,
     DHKEY_CHECK_FAILED),
    ("a wrong DH key check", [SC_REQUEST, "key", "random"], b"\x0D" + bytes(16),
     DHKEY_CHECK_FAILED),
]


class RawCentral:
    """The phone's ATT and SMP channels taken over: PDUs go out as given, and what comes back
    is queued per channel instead of reaching bumble's own client and security manager."""

    def __init__(self, phone, connection):
        self.connection = connection
        self.manager = phone.l2cap_channel_manager
        self.saved = {cid: self.manager.fixed_channels[cid] for cid in (ATT_CID, SMP_CID)}
        self.queues = {cid: asyncio.Queue() for cid in (ATT_CID, SMP_CID)}
        for cid in (ATT_CID, SMP_CID):
            self.manager.register_fixed_channel(
                cid, lambda handle, pdu, q=self.queues[cid]: q.put_nowait(bytes(pdu)))

    def release(self):
        for cid, handler in self.saved.items():
            self.manager.register_fixed_channel(cid, handler)

    async def take(self, cid):
        return await asyncio.wait_for(self.queues[cid].get(), TIMEOUT_S)

    async def att(self, pdu):
        """The one answer to pdu, or None when none came before the answer to a probe read
        sent behind it (the server answers in order)."""
        self.connection.send_l2cap_pdu(ATT_CID, pdu)
        self.connection.send_l2cap_pdu(ATT_CID, read(NAME))
        first = await self.take(ATT_CID)
        if first == b"\x0B" + DEVICE_NAME:
            return None
        probe = await self.take(ATT_CID)
        assert probe == b"\x0B" + DEVICE_NAME, f"no answer to the probe after {pdu.hex()}"
        return first

    async def smp(self, pdu):
        self.connection.send_l2cap_pdu(SMP_CID, pdu)
        return await self.take(SMP_CID)


async def broken_pairing(raw, before, pdu):
    """Runs the PDUs before the broken one as an honest central would; everything the
    peripheral sent after the broken one went out."""
    key = EccKey.generate()
    for step in before:
        if step == "key":
            raw.connection.send_l2cap_pdu(SMP_CID, b"\x0C" + key.x[::-1] + key.y[::-1])
            assert (await raw.take(SMP_CID))[0] == 0x0C  # its public key
            assert (await raw.take(SMP_CID))[0] == 0x03  # its confirm
        elif step == "random":
            assert (await raw.smp(b"\x04" + secrets.token_bytes(16)))[0] == 0x04
        else:
            assert (await raw.smp(step))[0] == 0x02  # the Pairing Response
    return await raw.smp(pdu)


async def scenario():
    transport, port, phone = await open_radio()
    process = await asyncio.create_subprocess_exec(
        str(peripheral_binary()), "--hci", f"tcp:127.0.0.1:{port}", "--name", DEVICE_NAME.decode(),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    peripheral = Peripheral(process)
    result = {"att": {}, "smp": {}}
    try:
        await peripheral.next("ready")
        seen = asyncio.get_running_loop().create_future()
        phone.on("advertisement", lambda a: seen.done() or (
            a.data.get(0x09) == DEVICE_NAME.decode() and seen.set_result(a)))
        await phone.start_scanning()
        advertisement = await asyncio.wait_for(seen, TIMEOUT_S)
        await phone.stop_scanning()
        connection = await asyncio.wait_for(phone.connect(advertisement.address), TIMEOUT_S)
        await peripheral.next("connected")

        raw = RawCentral(phone, connection)
        for what, pdu, _ in ATT_UNENCRYPTED:
            result["att"][what] = await raw.att(pdu)
        for what, before, pdu, _ in SMP_CASES:
            result["smp"][what] = await broken_pairing(raw, before, pdu)
            raw.connection.send_l2cap_pdu(SMP_CID, STRAY)
        result["pairing_failures"] = [(await peripheral.next("pairing-failed"))["reason"]
                                      for _ in SMP_CASES]
        for event in ("pairing-requested", "encrypted", "paired"):
            peripheral.events = [e for e in peripheral.events if e["event"] != event]

        # The same link pairs as bumble pairs, and then serves what needs encryption.
        raw.release()
        await asyncio.wait_for(connection.pair(), TIMEOUT_S)
        result["paired"] = await peripheral.next("paired")
        raw = RawCentral(phone, connection)
        result["mtu"] = await raw.att(b"\x02" + h16(240))
        for what, pdus, _ in ATT_ENCRYPTED:
            pdus = pdus if isinstance(pdus, list) else [pdus]
            for part in pdus[:-1]:
                assert (await raw.att(part))[0] == 0x17, f"{what}: the part was not queued"
            result["att"][what] = await raw.att(pdus[-1])
        result["level"] = await raw.att(read(LEVEL))
        result["write"] = await raw.att(write(UART_RX, b"still here"))
        result["write_event"] = await peripheral.next("write")
        raw.release()
        await connection.disconnect()
        await peripheral.next("disconnected")
    finally:
        result["exit"] = await stop_program(process, TIMEOUT_S)
        await transport.close()
    return result


def test_malformed_att_and_smp_pdus_get_the_standard_answers_and_break_nothing():
    names = [case[0] for case in ATT_UNENCRYPTED + ATT_ENCRYPTED]
    assert len(set(names)) == len(names)
    result = asyncio.run(scenario())
    for what, _, expected in ATT_UNENCRYPTED + ATT_ENCRYPTED:
        got = result["att"][what]
        assert got == expected, f"{what}: {got and got.hex()}, not {expected and expected.hex()}"
    for what, _, _, reason in SMP_CASES:
        got = result["smp"][what]
        assert got == bytes([0x05, reason]), f"{what}: {got.hex()}"
    assert result["pairing_failures"] == [reason for _, _, _, reason in SMP_CASES]
    assert result["paired"]["bonding"] is True
    assert result["mtu"] == b"\x03" + h16(243)
    assert result["level"] == b"\x0B\x57"
    assert result["write"] == b"\x13"
    # The first write the owner saw: the refused write command before pairing reached nobody.
    assert result["write_event"]["hex"] == b"still here".hex()
    assert result["exit"] == 0
