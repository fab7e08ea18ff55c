"""WifiControl from the other side: scans, connects, link reports and the state machine's round
trips, and every malformed request answered or dropped without changing anything."""

import time

import pytest

from otherside import IntercomStatus
from otherside.wifi import (
    WifiBackendState,
    WifiRequestType,
    WifiSecurityMode,
    WifiStatus,
    encode_request,
)

from wifi_lab import LAB_BSSID, LAB_PASSPHRASE, LAB_SSID, RADIO

NO_ANSWER_S = 1.5


def test_init_answers_the_station_mac_and_a_report_while_disconnected_is_state_only(station):
    first = station.wifi.init()
    assert first.status == WifiStatus.Ok and len(first.hw_address) == 6
    assert first.hw_address[0] & 1 == 0, "a station address is unicast"
    assert station.wifi.init().hw_address == first.hw_address
    # Disconnect while disconnected is answered (the processor has nothing to take down) and
    # changes nothing: no report follows, as polling runs only while connected.
    assert station.wifi.disconnect() is not None
    assert station.wifi.wait_report(timeout=2.0) is None


def test_scan_lists_the_radio_with_decoded_security(station):
    answer = station.wifi.scan()
    assert answer.status == WifiStatus.Ok
    found = {r.ssid: r.security for r in answer.scan_results}
    assert found[LAB_SSID] == WifiSecurityMode.Wpa2
    assert found["lab-open"] == WifiSecurityMode.Open
    assert found["lab-wpa3"] == WifiSecurityMode.Wpa3
    assert found["lab-enterprise"] == WifiSecurityMode.Unsupported
    assert len(answer.scan_results) == len(RADIO["access_points"])


def test_scan_of_more_than_28_networks_reports_28(station_factory):
    many = {"access_points": [
        {"ssid": f"crowd-{i:02d}", "bssid": f"02:88:00:00:00:{i:02x}", "channel": 1 + i % 11,
         "rssi": -40 - i, "security": "open"}
        for i in range(35)
    ]}
    station = station_factory(many)
    answer = station.wifi.scan()
    assert answer.status == WifiStatus.Ok
    assert len(answer.scan_results) == 28
    assert len({r.ssid for r in answer.scan_results}) == 28
    assert all(r.ssid.startswith("crowd-") for r in answer.scan_results)


def test_scan_while_scanning_is_answered_scan_not_possible_and_the_first_still_ends(station):
    assert station.wifi.send_raw(encode_request(WifiRequestType.Scan))
    # One request waits beside the one being served: the second comes once the first is taken.
    time.sleep(0.1)
    assert station.wifi.send_raw(encode_request(WifiRequestType.Scan))
    first = station.wifi.wait_answer(WifiRequestType.Scan, 30)
    second = station.wifi.wait_answer(WifiRequestType.Scan, 30)
    statuses = sorted([first.status, second.status])
    assert statuses == [WifiStatus.Ok, WifiStatus.ScanNotPossible]
    # Exactly two answers for two requests.
    assert station.wifi.wait_answer(WifiRequestType.Scan, NO_ANSWER_S) is None


@pytest.mark.parametrize(
    "ssid, passphrase, security, status",
    [
        (LAB_SSID, LAB_PASSPHRASE, WifiSecurityMode.Wpa2, WifiStatus.Ok),
        ("lab-open", "", WifiSecurityMode.Open, WifiStatus.Ok),
        (LAB_SSID, "not-the-passphrase", WifiSecurityMode.Wpa2, WifiStatus.AuthenticationFailed),
        ("nobody-here", "whatever-1", WifiSecurityMode.Wpa2, WifiStatus.AccessPointNotFound),
        # Unsupported asks the processor for an open network: a protected one refuses it.
        (LAB_SSID, LAB_PASSPHRASE, WifiSecurityMode.Unsupported, WifiStatus.AuthenticationFailed),
    ],
    ids=["wpa2", "open", "wrong_passphrase", "unknown_ssid", "unsupported_security"],
)
def test_connect_outcomes(station, ssid, passphrase, security, status):
    answer = station.wifi.connect(ssid, passphrase, security)
    assert answer is not None and answer.status == status, station.sim.output()[-3000:]
    if status == WifiStatus.Ok:
        report = station.wifi.wait_state(WifiBackendState.Connected, timeout=10)
        assert report is not None and report.status == WifiStatus.Ok
        assert report.backend_info.channel in (1, 6)
        assert report.backend_info.rssi < 0
        assert station.wifi.disconnect().status == WifiStatus.Ok
        assert station.wifi.wait_state(WifiBackendState.Disconnected, timeout=10) is not None
    assert passphrase == "" or passphrase not in station.sim.output()


def test_connect_while_connected_answers_already_connected(station):
    station.connect_lab()
    assert station.wifi.connect(LAB_SSID, LAB_PASSPHRASE).status == WifiStatus.AlreadyConnected
    assert station.wifi.disconnect().status == WifiStatus.Ok


def test_access_point_lost_and_back_goes_through_reconnecting(station):
    station.connect_lab()
    assert station.wifi.wait_state(WifiBackendState.Connected, timeout=10) is not None
    seen = station.wifi.report_count()
    station.radio("wifi_ap_set", bssid=LAB_BSSID, on=False)
    lost = station.wifi.wait_state(WifiBackendState.Reconnecting, timeout=60, after=seen)
    assert lost is not None, station.sim.output()[-3000:]
    seen = station.wifi.report_count()
    station.radio("wifi_ap_set", bssid=LAB_BSSID, on=True)
    back = station.wifi.wait_state(WifiBackendState.Connected, timeout=60, after=seen)
    assert back is not None, station.sim.output()[-3000:]
    assert back.backend_info.bssid == bytes.fromhex(LAB_BSSID.replace(":", ""))
    # Connected again: the station answers as connected.
    assert station.wifi.connect(LAB_SSID, LAB_PASSPHRASE).status == WifiStatus.AlreadyConnected


def test_changed_passphrase_while_reconnecting_ends_disconnected(station):
    station.connect_lab()
    seen = station.wifi.report_count()
    # The access point drops its stations when its key changes; the station's retries then fail.
    station.radio("wifi_ap_set", bssid=LAB_BSSID, passphrase="a-new-passphrase")
    assert station.wifi.wait_state(WifiBackendState.Disconnected, timeout=60, after=seen) is not None
    assert station.sim.wait_output("AP credentials were changed, disconnecting", 10)


def valid(kind, **fields):
    return encode_request(kind, **fields)


def with_byte(request, offset, value):
    data = bytearray(request)
    data[offset] = value
    return bytes(data)


BAD_REQUESTS = [
    # (id, payload, status of the answer, or None when the request is dropped unanswered)
    ("empty_1_byte", b"\x00", None),
    ("99_bytes", valid(WifiRequestType.Init)[:99], None),
    ("101_bytes", valid(WifiRequestType.Init) + b"\0", None),
    ("full_frame", bytes(1019), None),
    ("type_forget", valid(WifiRequestType.Forget), None),
    ("type_deinit", valid(WifiRequestType.Deinit), None),
    ("type_7", with_byte(valid(WifiRequestType.Init), 0, 7), None),
    ("type_255", with_byte(valid(WifiRequestType.Init), 0, 0xFF), None),
    ("security_8", with_byte(valid(WifiRequestType.Connect, ssid=LAB_SSID, passphrase=LAB_PASSPHRASE), 99, 8),
     WifiStatus.Error),
    ("security_255", with_byte(valid(WifiRequestType.Connect, ssid=LAB_SSID, passphrase=LAB_PASSPHRASE), 99, 0xFF),
     WifiStatus.Error),
    ("ssid_unterminated", bytes([2]) + b"s" * 34 + LAB_PASSPHRASE.encode().ljust(64, b"\0") + bytes([2]),
     WifiStatus.Error),
    ("ssid_33_bytes", bytes([2]) + b"s" * 33 + b"\0" + LAB_PASSPHRASE.encode().ljust(64, b"\0") + bytes([2]),
     WifiStatus.Error),
    ("passphrase_unterminated", bytes([2]) + LAB_SSID.encode().ljust(34, b"\0") + b"p" * 64 + bytes([2]),
     WifiStatus.Error),
    ("passphrase_7", valid(WifiRequestType.Connect, ssid=LAB_SSID, passphrase="1234567",
                           security=WifiSecurityMode.Wpa2), WifiStatus.Error),
    ("ssid_empty", valid(WifiRequestType.Connect, ssid="", security=WifiSecurityMode.Open), WifiStatus.Error),
]


def test_malformed_requests_are_answered_or_dropped_and_change_nothing(station):
    for name, payload, status in BAD_REQUESTS:
        assert station.wifi.send_raw(payload), name
        if status is None:
            time.sleep(0.3)
        else:
            answer = station.wifi.wait_answer(payload[0], 10)
            assert answer is not None and answer.status == status, name
    # Nothing else came back: one answer per answered request, none for a dropped one.
    time.sleep(NO_ANSWER_S)
    answers = [r for _, r in station.wifi.history if not r.is_report]
    assert len(answers) == sum(1 for _, _, status in BAD_REQUESTS if status is not None)
    assert station.wifi.malformed == [] and station.wifi.reports == []
    # Nothing changed and nothing stopped: the station still connects and reports as usual.
    assert station.link.status == IntercomStatus.Ok and station.sim.proc.poll() is None
    station.connect_lab()
    assert station.wifi.wait_state(WifiBackendState.Connected, timeout=10) is not None


def test_a_backend_info_request_while_connected_reports_no_false_state(station):
    station.connect_lab()
    assert station.wifi.wait_state(WifiBackendState.Connected, timeout=10) is not None
    seen = station.wifi.report_count()
    assert station.wifi.send_raw(valid(WifiRequestType.BackendInfo))
    assert station.wifi.wait_state(WifiBackendState.Disconnected, timeout=3, after=seen) is None
