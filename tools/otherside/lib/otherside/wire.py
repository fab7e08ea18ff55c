"""The link wire: UART bytes and the RTS line over a Unix stream socket.

Messages are a type byte and a body, integers little-endian:
DATA 0x01 u16 n (1..4096) then n bytes; CREDIT 0x02 u32 k (the sender can take k more bytes).
A side never sends more DATA than the credit it holds; CTS is "credit above 0".
Anything else is a fault of the peer and closes the wire; a closed wire is an unplugged cable.
"""

import socket
import struct
import threading
import time

MSG_DATA = 0x01
MSG_CREDIT = 0x02
DATA_MAX = 4096
CREDIT_MAX = 0xFFFFFFFF

LINK_BAUD = 11_250_000
BITS_PER_BYTE = 10

# A pacing sleep that overshoots, or a sender that comes back late with its next frame, may be made
# up within this much (this process's own delays are not the peer's), so the long-run rate is the
# baud's.
_PACE_CATCH_UP_S = 0.0003
# Paced bytes go out in pieces, each once its last byte has left the line.
_PACED_CHUNK = 256


class Wire:
    """One end of the wire. `on_data(bytes)` runs on the reader thread for every DATA message."""

    def __init__(self, sock, on_data=None, on_close=None, baud=None, name="wire"):
        self._sock = sock
        self._on_data = on_data or (lambda data: None)
        self._on_close = on_close or (lambda reason: None)
        self._byte_time = BITS_PER_BYTE / baud if baud else 0.0
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._tx_credit = 0
        self._rx_credit = 0
        self._wire_free_at = 0.0
        self._closed = False
        self.close_reason = None
        self.bytes_sent = 0
        self.bytes_received = 0
        self._reader = threading.Thread(target=self._read_loop, name=f"{name}-rx", daemon=True)

    @classmethod
    def connect(cls, path, timeout=5.0, **kwargs):
        """Connects to a listening wire, retrying until it appears or the timeout passes."""
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(str(path))
                return cls(sock, **kwargs)
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.02)

    def start(self):
        self._reader.start()
        return self

    # --- state -------------------------------------------------------------------------------------

    @property
    def closed(self):
        with self._cond:
            return self._closed

    @property
    def cts(self):
        """True while the peer's RTS is asserted, that is while credit is held."""
        with self._cond:
            return self._tx_credit > 0 and not self._closed

    @property
    def tx_credit(self):
        with self._cond:
            return self._tx_credit

    @property
    def rx_credit(self):
        """Credit granted to the peer and not yet used."""
        with self._cond:
            return self._rx_credit

    def wait_closed(self, timeout=None):
        with self._cond:
            return self._cond.wait_for(lambda: self._closed, timeout)

    # --- sending -----------------------------------------------------------------------------------

    def grant(self, count):
        """Tells the peer it may send `count` more bytes."""
        if not 0 < count <= CREDIT_MAX:
            raise ValueError(f"credit {count} out of range")
        with self._cond:
            if self._closed:
                return
            self._rx_credit += count
        self._send(struct.pack("<BI", MSG_CREDIT, count))

    def write(self, data, deadline=None):
        """Sends bytes as credit allows; returns how many went before `deadline` (monotonic) or a close."""
        data = memoryview(bytes(data))
        sent = 0
        with self._write_lock:
            while sent < len(data):
                with self._cond:
                    while self._tx_credit == 0 and not self._closed:
                        left = None if deadline is None else deadline - time.monotonic()
                        if left is not None and left <= 0:
                            break
                        self._cond.wait(left)
                    if self._closed or self._tx_credit == 0:
                        break
                    count = min(self._tx_credit, len(data) - sent, _PACED_CHUNK if self._byte_time else DATA_MAX)
                    self._tx_credit -= count
                self._pace(count)
                if not self._send(struct.pack("<BH", MSG_DATA, count) + data[sent : sent + count]):
                    break
                sent += count
                self.bytes_sent += count
        return sent

    def wait_tx_complete(self, deadline=None):
        """Waits until the last byte written has left the line (instant without a baud)."""
        with self._cond:
            free_at = self._wire_free_at
        while True:
            now = time.monotonic()
            if now >= free_at:
                return True
            if deadline is not None and now >= deadline:
                return False
            time.sleep(min(free_at, deadline if deadline is not None else free_at) - now)

    def _pace(self, count):
        """Waits until `count` bytes, starting once the line is free, have left the line."""
        if not self._byte_time:
            return
        now = time.monotonic()
        with self._cond:
            start = max(self._wire_free_at, now - _PACE_CATCH_UP_S)
            self._wire_free_at = start + count * self._byte_time
            free_at = self._wire_free_at
        # The peer gets the bytes no earlier than a UART would have shifted them out.
        if free_at > now:
            time.sleep(free_at - now)

    def _send(self, message):
        try:
            with self._send_lock:
                self._sock.sendall(message)
            return True
        except OSError as err:
            self._mark_closed(f"send failed: {err}")
            return False

    # --- receiving ---------------------------------------------------------------------------------

    def _read_loop(self):
        buf = bytearray()
        reason = "peer closed the wire"
        try:
            while True:
                chunk = self._sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                reason = self._parse(buf)
                if reason:
                    break
                reason = "peer closed the wire"
        except OSError as err:
            reason = f"receive failed: {err}"
        except Exception as err:  # a fault in the receiving model must not leave a half-open wire
            reason = f"receive handler failed: {err!r}"
        self._mark_closed(reason)

    def _parse(self, buf):
        """Consumes whole messages from buf; returns a fault reason or None."""
        pos = 0
        try:
            while pos < len(buf):
                kind = buf[pos]
                if kind == MSG_CREDIT:
                    if len(buf) - pos < 5:
                        break
                    (count,) = struct.unpack_from("<I", buf, pos + 1)
                    pos += 5
                    with self._cond:
                        self._tx_credit += count
                        self._cond.notify_all()
                elif kind == MSG_DATA:
                    if len(buf) - pos < 3:
                        break
                    (count,) = struct.unpack_from("<H", buf, pos + 1)
                    if not 1 <= count <= DATA_MAX:
                        return f"DATA message of {count} bytes"
                    if len(buf) - pos < 3 + count:
                        break
                    with self._cond:
                        if count > self._rx_credit:
                            return f"DATA of {count} bytes with {self._rx_credit} credit"
                        self._rx_credit -= count
                    data = bytes(buf[pos + 3 : pos + 3 + count])
                    pos += 3 + count
                    self.bytes_received += count
                    self._on_data(data)
                else:
                    return f"unknown message type 0x{kind:02X}"
        finally:
            del buf[:pos]
        return None

    # --- closing -----------------------------------------------------------------------------------

    def _mark_closed(self, reason):
        with self._cond:
            if self._closed:
                return
            self._closed = True
            self.close_reason = reason
            self._tx_credit = 0
            self._cond.notify_all()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._on_close(reason)

    def close(self):
        """Unplugs the cable."""
        self._mark_closed("closed by this side")
        if self._reader.is_alive() and threading.current_thread() is not self._reader:
            self._reader.join()
        self._sock.close()
