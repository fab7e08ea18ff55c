"""The frames of one channel taken as they arrive, in order, whatever else reads the link's queue
(the console's frame log takes from it too)."""

import threading
import time


class ChannelFrames:
    def __init__(self, link, channel):
        self._cond = threading.Condition()
        self._items = []
        link.set_channel_handler(channel, self._on_frame)
        # Frames queued before the handler was set came first.
        earlier = []
        while (payload := link.wait_frame(channel, 0)) is not None:
            earlier.append(bytes(payload))
        with self._cond:
            self._items[:0] = earlier
            self._cond.notify_all()

    def _on_frame(self, payload):
        with self._cond:
            self._items.append(bytes(payload))
            self._cond.notify_all()

    def take(self, timeout):
        """The next payload, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._items:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            return self._items.pop(0)
