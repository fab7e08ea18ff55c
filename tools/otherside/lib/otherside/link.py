"""The main controller's end of the inter-chip link, as the firmware expects the other side to behave."""

import collections
import threading
import time

from . import codec
from .codec import (
    CHANNEL_COUNT,
    FRAME_SIZE,
    META_CHANNEL_ID,
    IntercomMetaFrameType,
    IntercomStatus,
)
from .wire import LINK_BAUD, Wire

SYNC_TIMEOUT_S = 2.0
PRESENCE_THRESHOLD = 9
STALL_TIMEOUT_S = 1.0
HEARTBEAT_PERIOD_S = 5.0
RX_FIFO_SIZE = 16


class Link:
    """Tests drive the link through this object; frames are processed on the wire's reader thread.

    `observer(kind, detail)` is called on that thread for "status", "frame", "ready", "heartbeat",
    "meta_fault", "undeclared" and "closed"; it must return quickly.
    """

    def __init__(self, wire_factory, heartbeat_period=HEARTBEAT_PERIOD_S, observer=None, keep_frames=True):
        self._keep_frames = keep_frames
        self._cond = threading.Condition()
        self._observer = observer or (lambda kind, detail: None)
        self._events = []
        self._heartbeat_period = heartbeat_period
        self._status = IntercomStatus.Unknown
        self.status_history = [(time.monotonic(), IntercomStatus.Unknown)]
        self.sync_error = None
        # Receive side: a 16-byte FIFO and one DMA transfer of a whole frame at a time.
        self._fifo = bytearray()
        self._dma = None
        self._dma_fill = 0
        self._taking = True
        self.stalled_since = None
        self.corrupt_frame = None
        self._rx_queue = collections.deque()
        self._channel_handlers = {}
        self._handler_calls = []
        self.frames_received = 0
        self._declared = [False] * CHANNEL_COUNT
        self._ready = [False] * CHANNEL_COUNT
        self.heartbeat_times = []
        self.meta_faults = []
        self.undeclared_frames = []
        # Transmit side: one frame buffer, one frame in flight.
        self._tx_frame = bytearray(FRAME_SIZE)
        self._tx_open = False
        self._tx_busy = False
        self.frames_sent = 0
        self._closing = False
        self._heartbeat_thread = None
        self._stop = threading.Event()
        self._wire = wire_factory(self._on_data, self._on_close)
        self._wire.start()
        # The UART is up with flow control on: RTS asserted for the empty FIFO.
        self._wire.grant(RX_FIFO_SIZE)

    @classmethod
    def connect(cls, path, timeout=5.0, wire_speed=True, **kwargs):
        baud = LINK_BAUD if wire_speed else None
        return cls(
            lambda on_data, on_close: Wire.connect(
                path, timeout=timeout, on_data=on_data, on_close=on_close, baud=baud, name="otherside"
            ),
            **kwargs,
        )

    @classmethod
    def over_socket(cls, sock, wire_speed=False, name="otherside", **kwargs):
        baud = LINK_BAUD if wire_speed else None
        return cls(
            lambda on_data, on_close: Wire(sock, on_data=on_data, on_close=on_close, baud=baud, name=name),
            **kwargs,
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- status ------------------------------------------------------------------------------------

    @property
    def status(self):
        with self._cond:
            return self._status

    @property
    def wire(self):
        return self._wire

    @property
    def connected(self):
        return not self._wire.closed

    def wait_status(self, status, timeout):
        """Waits until the status is `status` (or one of a tuple of them); returns whether it is."""
        wanted = status if isinstance(status, tuple) else (status,)
        with self._cond:
            return self._cond.wait_for(lambda: self._status in wanted, timeout)

    def _set_status(self, status):
        with self._cond:
            changed = self._set_status_locked(status)
        self._flush_events()
        if changed and status == IntercomStatus.Ok and self._heartbeat_period:
            self._heartbeat_thread = threading.Thread(
                target=self._heartbeat_loop, name="otherside-heartbeat", daemon=True
            )
            self._heartbeat_thread.start()

    def _set_status_locked(self, status):
        # The error states are terminal, as on the firmware side.
        if self._status == status or self._status not in (IntercomStatus.Unknown, IntercomStatus.Ok):
            return False
        self._status = status
        self.status_history.append((time.monotonic(), status))
        if status == IntercomStatus.Ok:
            self._tx_open = True
            self._arm_dma_locked()
        else:
            self._stop.set()
        self._cond.notify_all()
        self._emit_locked("status", status)
        return True

    def _emit_locked(self, kind, detail):
        self._events.append((kind, detail))

    def _flush_events(self):
        with self._cond:
            events, self._events = self._events, []
        for kind, detail in events:
            self._observer(kind, detail)

    def _flush_handler_calls(self):
        # Only the reader thread queues and runs them, so a channel's frames stay in order.
        with self._cond:
            calls, self._handler_calls = self._handler_calls, []
        for handler, payload in calls:
            handler(payload)

    def _dead_locked(self):
        return self._closing or self._status not in (IntercomStatus.Unknown, IntercomStatus.Ok)

    # --- synchronisation ---------------------------------------------------------------------------

    def sync(self, version_id, timeout=SYNC_TIMEOUT_S):
        """Presence, then the handshake of `version_id`, within one budget. Returns whether the link is Ok."""
        if not version_id:
            raise ValueError("empty version identifier")
        ident = version_id.encode("ascii") if isinstance(version_id, str) else bytes(version_id)
        if self.status != IntercomStatus.Unknown:
            raise RuntimeError(f"sync in status {self.status.name}")
        deadline = time.monotonic() + timeout
        if not self._wait_for_other_side(deadline):
            self.sync_error = "No presence signal from the other side"
        elif not self._do_handshake(ident, deadline):
            self.sync_error = "Handshake failure, possible version mismatch"
        self._set_status(IntercomStatus.ErrorSync if self.sync_error else IntercomStatus.Ok)
        return self.status == IntercomStatus.Ok

    def _wait_for_other_side(self, deadline):
        confidence = 0
        while time.monotonic() < deadline:
            confidence += 1 if self._wire.cts else -1
            if confidence > PRESENCE_THRESHOLD:
                return True
            confidence = max(confidence, 0)
            time.sleep(0.001)
        return False

    def _do_handshake(self, ident, deadline):
        for ch in ident:
            if self._wire.write(bytes([ch]), deadline) != 1:
                return False
            if not self._wire.wait_tx_complete(deadline):
                return False
            while True:
                got = self._poll_byte(deadline)
                if got is None:
                    return False
                if got == ch:
                    break
        return True

    def _poll_byte(self, deadline):
        with self._cond:
            while not self._fifo:
                left = deadline - time.monotonic()
                if left <= 0 or self._wire.closed:
                    return None
                self._cond.wait(min(left, 0.05))
            byte = self._fifo.pop(0)
        self._wire.grant(1)
        return byte

    # --- receiving ---------------------------------------------------------------------------------

    def _on_data(self, data):
        with self._cond:
            pos = 0
            while pos < len(data):
                if self._dma is not None:
                    take = min(len(data) - pos, FRAME_SIZE - self._dma_fill)
                    self._dma[self._dma_fill : self._dma_fill + take] = data[pos : pos + take]
                    self._dma_fill += take
                    pos += take
                    if self._dma_fill == FRAME_SIZE:
                        frame = bytes(self._dma)
                        self._dma = None
                        # The frame is a copy, so the next receive can be armed before it is checked:
                        # the peer's next frame is on its way while this one is handled.
                        self._arm_dma_locked()
                        self._process_frame_locked(frame)
                else:
                    take = min(len(data) - pos, RX_FIFO_SIZE - len(self._fifo))
                    if take == 0:
                        # The wire's credit check rules this out for a peer that keeps the rules.
                        raise RuntimeError("receive FIFO overrun")
                    self._fifo += data[pos : pos + take]
                    pos += take
            if self._dma is None and len(self._fifo) == RX_FIFO_SIZE and self.stalled_since is None:
                self.stalled_since = time.monotonic()
            self._cond.notify_all()
        self._flush_events()
        self._flush_handler_calls()

    def _arm_dma_locked(self):
        if self._dma is not None or not self._taking or self._status != IntercomStatus.Ok or self._closing:
            return
        self._dma = bytearray(FRAME_SIZE)
        take = min(len(self._fifo), FRAME_SIZE)
        self._dma[:take] = self._fifo[:take]
        del self._fifo[:take]
        self._dma_fill = take
        self.stalled_since = None
        # Credit for the DMA's count: the bytes it drained from the FIFO free FIFO room, the rest is its own.
        self._wire.grant(FRAME_SIZE)

    def _process_frame_locked(self, frame):
        if self._status != IntercomStatus.Ok:
            return  # the frame armed before an error was found: the link has ended
        self.frames_received += 1
        if not codec.intercom_frame_is_valid(frame):
            self.corrupt_frame = frame
            self._set_status_locked(IntercomStatus.ErrorFraming)
            return
        channel_id = frame[0]
        payload = codec.frame_payload(frame)
        if channel_id < CHANNEL_COUNT:
            if not self._declared[channel_id]:
                self.undeclared_frames.append((channel_id, payload))
                self._emit_locked("undeclared", (channel_id, payload))
            handler = self._channel_handlers.get(channel_id)
            if handler is not None:
                self._handler_calls.append((handler, payload))
            elif self._keep_frames:
                self._rx_queue.append((channel_id, payload))
            self._emit_locked("frame", (channel_id, payload))
            return
        try:
            meta_type, arg = codec.decode_meta(channel_id, payload)
        except codec.MetaFrameError as err:
            self.meta_faults.append((str(err), bytes(frame)))
            self._emit_locked("meta_fault", str(err))
            return
        if meta_type == IntercomMetaFrameType.ChannelReady:
            first = not self._ready[arg]
            self._ready[arg] = True
            self._emit_locked("ready", (arg, first))
        else:
            self.heartbeat_times.append(time.monotonic())
            self._emit_locked("heartbeat", len(self.heartbeat_times))

    def stop_taking_frames(self):
        """Arms no further receive: the frame already armed may still arrive, then the peer stalls."""
        with self._cond:
            self._taking = False

    def resume_taking_frames(self):
        with self._cond:
            self._taking = True
            self._arm_dma_locked()

    def wait_stalled(self, timeout):
        """Waits until the peer can send nothing more (no receive armed, FIFO full)."""
        with self._cond:
            return self._cond.wait_for(lambda: self.stalled_since is not None, timeout)

    def wait_frame(self, channel, timeout):
        """The payload of the next frame received on `channel`, or None after `timeout` seconds."""
        return self._take_frame(lambda ch: ch == channel, timeout, lambda item: item[1])

    def wait_any_frame(self, timeout):
        """(channel id, payload) of the next frame on any channel, or None."""
        return self._take_frame(lambda ch: True, timeout, lambda item: item)

    def _take_frame(self, match, timeout, result):
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                for i, item in enumerate(self._rx_queue):
                    if match(item[0]):
                        del self._rx_queue[i]
                        return result(item)
                left = None if deadline is None else deadline - time.monotonic()
                if (left is not None and left <= 0) or self._closing:
                    return None
                self._cond.wait(left)

    def set_channel_handler(self, channel, handler):
        """Frames on `channel` go to handler(payload), called in order on the wire's reader thread,
        instead of the queue `wait_frame` reads; None gives them back to the queue."""
        with self._cond:
            if handler is None:
                self._channel_handlers.pop(channel, None)
            else:
                self._channel_handlers[channel] = handler

    def channel_ready(self, channel):
        """Whether the firmware has declared `channel`."""
        with self._cond:
            return self._ready[channel]

    def wait_channel_ready(self, channel, timeout):
        with self._cond:
            self._cond.wait_for(lambda: self._ready[channel] or self._dead_locked() or self._wire.closed, timeout)
            return self._ready[channel]

    def wait_heartbeats(self, count, timeout):
        with self._cond:
            return self._cond.wait_for(lambda: len(self.heartbeat_times) >= count, timeout)

    def _on_close(self, reason):
        with self._cond:
            self._cond.notify_all()
        self._observer("closed", reason)

    # --- sending -----------------------------------------------------------------------------------

    def _acquire_tx(self, deadline):
        with self._cond:
            while not self._tx_open or self._tx_busy:
                if self._dead_locked():
                    return False
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._cond.wait(left)
            if self._dead_locked():
                return False
            self._tx_busy = True
            return True

    def _release_tx(self):
        with self._cond:
            self._tx_busy = False
            self._cond.notify_all()

    def _transmit(self, build, deadline):
        """Takes the transmit slot, builds into the one frame buffer, sends it; returns what build returned."""
        if not self._acquire_tx(deadline):
            return None
        taken = build(self._tx_frame)
        stall_at = time.monotonic() + STALL_TIMEOUT_S
        done = self._wire.write(self._tx_frame, stall_at) == FRAME_SIZE and self._wire.wait_tx_complete(stall_at)
        if done:
            with self._cond:
                self.frames_sent += 1
            self._release_tx()
            return taken
        # An unplugged cable is a CTS that never comes back: the stall timer decides, as for a slow peer.
        with self._cond:
            self._cond.wait_for(lambda: self._closing, max(0.0, stall_at - time.monotonic()))
            closing = self._closing
        if not closing:
            self._set_status(IntercomStatus.ErrorTimeout)
        self._release_tx()
        return taken

    def _tx_internal(self, channel_id, data, deadline):
        taken = self._transmit(lambda frame: codec.intercom_build_frame(frame, channel_id, data), deadline)
        return taken or 0

    def send(self, channel, payload, timeout=None, wait_ready=True):
        """Sends payload on `channel`, split into frames of 1019 bytes; returns the bytes handed over.

        Waits up to `timeout` seconds (None: no limit, but a dead or closed link ends the wait) for the
        firmware's ChannelReady unless `wait_ready` is false, and for each frame's turn on the wire."""
        if not 0 <= channel < CHANNEL_COUNT:
            raise ValueError(f"channel {channel} out of range")
        if not payload:
            raise ValueError("empty payload")
        payload = bytes(payload)
        deadline = None if timeout is None else time.monotonic() + timeout
        if wait_ready and not self.wait_channel_ready(channel, timeout):
            return 0
        sent = 0
        while sent < len(payload):
            taken = self._tx_internal(channel, memoryview(payload)[sent:], deadline)
            if taken == 0:
                break
            sent += taken
        return sent

    def send_frame(self, frame, timeout=None):
        """Sends a raw 1024-byte frame as it is; returns whether it was handed over."""
        if len(frame) != FRAME_SIZE:
            raise ValueError("a frame is 1024 bytes")
        deadline = None if timeout is None else time.monotonic() + timeout

        def build(buf):
            buf[:] = frame
            return True

        return bool(self._transmit(build, deadline))

    def inject_corrupt_frame(self, channel=codec.IntercomChannelId.Debug, payload=b"corrupt", how="check"):
        """Sends a frame the firmware must reject and returns it: `how` is "check" (wrong check value)
        or "size" (data_size 1020)."""
        frame = codec.build_frame(channel, payload)
        if how == "check":
            good = codec.frame_check(frame)
            frame[codec.FRAME_CHECK_OFFSET] = (good & 0xFF) ^ 0x01
        elif how == "size":
            frame[1:3] = (codec.FRAME_DATA_MAX + 1).to_bytes(2, "little")
        else:
            raise ValueError(f"unknown corruption {how!r}")
        return frame if self.send_frame(frame) else None

    def _send_meta(self, meta_type, channel_id=0):
        return self._tx_internal(META_CHANNEL_ID, codec.encode_meta(meta_type, channel_id), None) == 2

    def open_channel(self, channel):
        """Declares `channel` ready to the firmware; returns whether the ChannelReady went out."""
        if not 0 <= channel < CHANNEL_COUNT:
            raise ValueError(f"channel {channel} out of range")
        with self._cond:
            self._declared[channel] = True
        return self._send_meta(IntercomMetaFrameType.ChannelReady, channel)

    def _heartbeat_loop(self):
        while not self._stop.is_set():
            if not self._send_meta(IntercomMetaFrameType.Heartbeat):
                return
            self._stop.wait(self._heartbeat_period)

    # --- teardown ----------------------------------------------------------------------------------

    def close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._stop.set()
        self._wire.close()
        if self._heartbeat_thread and self._heartbeat_thread is not threading.current_thread():
            self._heartbeat_thread.join()
