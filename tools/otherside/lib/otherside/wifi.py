"""The "WifiControl" channel: requests to the firmware's Wi-Fi station and what it answers.

One 100-byte request per frame; every response, scan result and link report is one 1016-byte
frame. The firmware answers each request once (a scan when it ends) and pushes a link report
(type BackendInfo) every 15 s while connected and at each change of its polling.
"""

import collections
import enum
import struct
import threading
import time
from dataclasses import dataclass

from .codec import IntercomChannelId

WIFI_REQUEST_SIZE = 100
WIFI_RESPONSE_SIZE = 1016
WIFI_SSID_FIELD = 34
WIFI_PASSPHRASE_FIELD = 64
WIFI_SSID_MAX = 32
WIFI_PASSPHRASE_MIN = 8
WIFI_PASSPHRASE_MAX = 63
WIFI_SCAN_RESULTS_MAX = 28
WIFI_SCAN_RESULT_SIZE = 36
WIFI_SCAN_COUNT_OFFSET = 1012
WIFI_VARIANT_OFFSET = 4

# A connect may take three association attempts of up to 120 s each on the firmware's side.
CONNECT_TIMEOUT_S = 3 * 120.0 + 5.0
SCAN_TIMEOUT_S = 30.0
REQUEST_TIMEOUT_S = 10.0


class WifiRequestType(enum.IntEnum):
    Init = 0
    Scan = 1
    Connect = 2
    Disconnect = 3
    BackendInfo = 4
    Forget = 5
    Deinit = 6


class WifiStatus(enum.IntEnum):
    Ok = 0
    Error = 1
    Timeout = 2
    AlreadyConnected = 3
    AlreadyDisconnected = 4
    ScanNotPossible = 5
    AccessPointNotFound = 6
    AuthenticationFailed = 7
    ConfigurationFailed = 8


class WifiBackendState(enum.IntEnum):
    Disconnected = 0
    Connected = 1
    Reconnecting = 2


class WifiSecurityMode(enum.IntEnum):
    Open = 0
    Wpa = 1
    Wpa2 = 2
    Wep = 3
    WpaWpa2Mixed = 4
    Wpa3 = 5
    Wpa3Transition = 6
    Unsupported = 7


def parse_security_mode(text):
    """A security mode from its name (any case) or its number."""
    key = text.strip().lower()
    for mode in WifiSecurityMode:
        if mode.name.lower() == key:
            return mode
    try:
        return WifiSecurityMode(int(key))
    except ValueError:
        raise ValueError(f"unknown security mode {text!r}") from None


def _text_field(value, size, what):
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL byte")
    if len(data) >= size:
        raise ValueError(f"{what} is {len(data)} bytes, its field holds {size - 1}")
    return data.ljust(size, b"\0")


def encode_request(request_type, ssid=b"", passphrase=b"", security=WifiSecurityMode.Open):
    """A WifiRequest: type, SSID (34 bytes, NUL-terminated), passphrase (64), security mode.

    Only the field sizes are enforced here, so that a test can send what a station would refuse."""
    return (
        bytes([int(request_type)])
        + _text_field(ssid, WIFI_SSID_FIELD, "SSID")
        + _text_field(passphrase, WIFI_PASSPHRASE_FIELD, "passphrase")
        + bytes([int(security)])
    )


def check_credentials(ssid, passphrase, security):
    """What a station accepts: SSID 1-32 bytes, a passphrase of 8-63 characters unless open."""
    ssid_len = len(ssid.encode("utf-8"))
    if not 1 <= ssid_len <= WIFI_SSID_MAX:
        raise ValueError(f"an SSID is 1 to {WIFI_SSID_MAX} bytes, not {ssid_len}")
    if security != WifiSecurityMode.Open and not WIFI_PASSPHRASE_MIN <= len(passphrase) <= WIFI_PASSPHRASE_MAX:
        raise ValueError(f"a passphrase is {WIFI_PASSPHRASE_MIN} to {WIFI_PASSPHRASE_MAX} characters")


def _cstring(field):
    end = field.find(b"\0")
    if end < 0:
        raise ValueError("text field without its terminating NUL")
    return field[:end].decode("utf-8", errors="replace")


@dataclass(frozen=True)
class WifiScanResult:
    ssid: str
    security: WifiSecurityMode
    rssi: int  # the byte as the processor reports it

    def __str__(self):
        return f"{self.ssid or '(hidden)'}  {self.security.name}  rssi {self.rssi}"


@dataclass(frozen=True)
class WifiBackendInfo:
    state: WifiBackendState
    bssid: bytes
    rssi: int
    channel: int

    def __str__(self):
        if self.state != WifiBackendState.Connected:
            return self.state.name
        return f"{self.state.name} bssid {format_mac(self.bssid)} rssi {self.rssi} channel {self.channel}"


@dataclass(frozen=True)
class WifiResponse:
    """One WifiControl frame from the firmware; only the variant of its type is set."""

    type: WifiRequestType
    status: WifiStatus
    hw_address: bytes = None
    scan_results: tuple = None
    backend_info: WifiBackendInfo = None

    @property
    def is_report(self):
        return self.type == WifiRequestType.BackendInfo

    def __str__(self):
        name = self.type.name if isinstance(self.type, WifiRequestType) else f"type {self.type}"
        head = f"{name} {self.status.name}"
        if self.type == WifiRequestType.Init:
            return f"{head} mac {format_mac(self.hw_address)}"
        if self.type == WifiRequestType.Scan:
            return f"{head}, {len(self.scan_results)} networks"
        if self.is_report:
            return f"LinkReport {self.status.name} {self.backend_info}"
        return head


def format_mac(mac):
    return ":".join(f"{b:02x}" for b in mac)


def decode_response(payload):
    """The response in a 1016-byte payload; ValueError for another size or a value outside the
    tables (status, state or security mode, a count above 28, an SSID without NUL). A type outside
    the table stays a number: it answers a request of that type."""
    if len(payload) != WIFI_RESPONSE_SIZE:
        raise ValueError(f"a Wi-Fi response is {WIFI_RESPONSE_SIZE} bytes, got {len(payload)}")
    try:
        kind = WifiRequestType(payload[0])
    except ValueError:
        # The answer to a request of a type the firmware does not serve carries that type back.
        kind = payload[0]
    status = WifiStatus(payload[1])
    body = WIFI_VARIANT_OFFSET
    if kind == WifiRequestType.Init:
        return WifiResponse(kind, status, hw_address=bytes(payload[body : body + 6]))
    if kind == WifiRequestType.Scan:
        count = payload[WIFI_SCAN_COUNT_OFFSET]
        if count > WIFI_SCAN_RESULTS_MAX:
            raise ValueError(f"scan count {count} above {WIFI_SCAN_RESULTS_MAX}")
        results = []
        for i in range(count):
            at = body + i * WIFI_SCAN_RESULT_SIZE
            entry = payload[at : at + WIFI_SCAN_RESULT_SIZE]
            results.append(
                WifiScanResult(
                    _cstring(entry[:WIFI_SSID_FIELD]), WifiSecurityMode(entry[34]), entry[35]
                )
            )
        return WifiResponse(kind, status, scan_results=tuple(results))
    if kind == WifiRequestType.BackendInfo:
        state = WifiBackendState(payload[body])
        bssid = bytes(payload[body + 1 : body + 7])
        rssi, channel = struct.unpack_from("<iH", payload, 12)
        return WifiResponse(kind, status, backend_info=WifiBackendInfo(state, bssid, rssi, channel))
    return WifiResponse(kind, status)


class WifiControlClient:
    """Requests on a Link's WifiControl channel and everything that comes back on it.

    Responses are decoded on the link's reader thread: request answers go to the waiting call,
    link reports to `reports`, undecodable frames to `malformed`. `history` holds every decoded
    frame as (monotonic time, response). The other side keeps one request outstanding at a time,
    so calls are serialised; a call that times out leaves its answer to be dropped as stale."""

    def __init__(self, link, open_channel=True):
        self.link = link
        self._cond = threading.Condition()
        self._answers = collections.deque()
        self.reports = []
        self.history = []
        self.malformed = []
        self.state = None  # the latest state the firmware reported or implied
        self.hw_address = None
        self.last_scan = ()
        self._request_lock = threading.Lock()
        link.set_channel_handler(IntercomChannelId.WifiControl, self._on_frame)
        if open_channel:
            link.open_channel(IntercomChannelId.WifiControl)

    def _on_frame(self, payload):
        try:
            response = decode_response(payload)
        except ValueError as err:
            with self._cond:
                self.malformed.append((str(err), bytes(payload)))
                self._cond.notify_all()
            return
        with self._cond:
            self.history.append((time.monotonic(), response))
            if response.is_report:
                self.reports.append(response)
                self.state = response.backend_info.state
            else:
                self._answers.append(response)
                self._learn(response)
            self._cond.notify_all()

    def _learn(self, response):
        if response.status != WifiStatus.Ok:
            return
        if response.type == WifiRequestType.Init:
            self.hw_address = response.hw_address
        elif response.type == WifiRequestType.Scan:
            self.last_scan = response.scan_results
        elif response.type == WifiRequestType.Connect:
            self.state = WifiBackendState.Connected
        elif response.type == WifiRequestType.Disconnect:
            self.state = WifiBackendState.Disconnected

    def send_raw(self, payload, timeout=REQUEST_TIMEOUT_S):
        """Sends payload as it is; returns whether all of it was handed over."""
        return self.link.send(IntercomChannelId.WifiControl, payload, timeout=timeout) == len(payload)

    def wait_answer(self, request_type, timeout):
        """The next answer of `request_type` (answers of other types before it are dropped), or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self._answers:
                    answer = self._answers.popleft()
                    if answer.type == request_type:
                        return answer
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def request(self, request_type, timeout, **fields):
        """Sends one request and returns its answer, or None when none came within `timeout`."""
        with self._request_lock:
            with self._cond:
                self._answers.clear()
            if not self.send_raw(encode_request(request_type, **fields)):
                return None
            return self.wait_answer(request_type, timeout)

    def init(self, timeout=REQUEST_TIMEOUT_S):
        return self.request(WifiRequestType.Init, timeout)

    def scan(self, timeout=SCAN_TIMEOUT_S):
        return self.request(WifiRequestType.Scan, timeout)

    def connect(self, ssid, passphrase="", security=None, timeout=CONNECT_TIMEOUT_S):
        """Connects; without `security` the mode of the last scan's entry for `ssid` is used, else
        Wpa2 with a passphrase and Open without one."""
        if security is None:
            security = self.security_of(ssid, passphrase)
        return self.request(WifiRequestType.Connect, timeout, ssid=ssid, passphrase=passphrase, security=security)

    def disconnect(self, timeout=REQUEST_TIMEOUT_S):
        return self.request(WifiRequestType.Disconnect, timeout)

    def security_of(self, ssid, passphrase=""):
        for result in self.last_scan:
            if result.ssid == ssid:
                return result.security
        return WifiSecurityMode.Wpa2 if passphrase else WifiSecurityMode.Open

    def wait_report(self, predicate=lambda report: True, timeout=20.0, after=0):
        """The first link report from index `after` on that satisfies `predicate`, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for report in self.reports[after:]:
                    if predicate(report):
                        return report
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def wait_state(self, state, timeout=20.0, after=0):
        return self.wait_report(lambda r: r.backend_info.state == state, timeout, after)

    def report_count(self):
        with self._cond:
            return len(self.reports)
