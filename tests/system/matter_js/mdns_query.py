"""Asks one PTR question as a plain (legacy, one-shot) mDNS querier does, on one interface, and
prints the records of the first answer as JSON lines: {"section", "name", "type"}. A querier
like this does not ask again: whatever it needs must come in that one answer."""

import json
import random
import socket
import struct
import sys
import time

SECTIONS = ("answer", "authority", "additional")
TYPES = {12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV"}


def read_name(msg, off):
    labels, end = [], None
    for _ in range(64):
        length = msg[off]
        if length == 0:
            return ".".join(labels), end if end is not None else off + 1
        if length & 0xC0 == 0xC0:
            if end is None:
                end = off + 2
            off = (length & 0x3F) << 8 | msg[off + 1]
            continue
        labels.append(msg[off + 1:off + 1 + length].decode("ascii", "replace"))
        off += 1 + length
    raise ValueError("name loops")


def records(msg):
    _, _, qd, *counts = struct.unpack_from("!6H", msg)
    off = 12
    for _ in range(qd):
        off = read_name(msg, off)[1] + 4
    for section, count in zip(SECTIONS, counts):
        for _ in range(count):
            name, off = read_name(msg, off)
            rtype, _, _, length = struct.unpack_from("!HHIH", msg, off)
            off += 10 + length
            yield {"section": section, "name": name.lower(), "type": TYPES.get(rtype, rtype)}


def main(interface, question, timeout_s=15.0):
    ident = random.randrange(1, 0xFFFF)
    query = struct.pack("!6H", ident, 0, 1, 0, 0, 0)
    query += b"".join(bytes([len(label)]) + label.encode() for label in question.split(".")) + b"\0"
    query += struct.pack("!HH", 12, 1)
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(interface))
        s.settimeout(0.5)
        deadline = time.monotonic() + timeout_s
        # The responder stays silent while it probes its names: ask until it answers.
        while time.monotonic() < deadline:
            s.sendto(query, ("ff02::fb", 5353, 0, socket.if_nametoindex(interface)))
            try:
                while True:
                    msg, _ = s.recvfrom(9000)
                    if len(msg) >= 12 and struct.unpack_from("!H", msg)[0] == ident:
                        for record in records(msg):
                            print(json.dumps(record))
                        return 0
            except socket.timeout:
                continue
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
