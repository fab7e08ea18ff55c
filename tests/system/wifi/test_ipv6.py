"""IPv6 ends in the firmware's own stack: the LAN pings its link-local and SLAAC addresses (lwIP
answers, nothing is bridged); duplicate-address detection against a real neighbour and against
the station's own reflected solicitations."""

import json
import socket
import threading
import time

from otherside.wifi_data import ETHERTYPE_IPV6, run_in_netns

from wifi_lab import RADIO, link_local, ping6_until, slaac

ICMPV6_NS = 135
ICMPV6_NA = 136


def test_lan_pings_the_firmwares_link_local_and_slaac_addresses(station, lab):
    station.start_bridge()
    mac = station.wifi.hw_address
    station.connect_lab()
    # lwIP writes the hex digits in capitals.
    assert station.sim.wait_output(f"IPv6 link-local addr: {str(link_local(mac)).upper()}", 15), \
        station.sim.output()[-3000:]
    assert ping6_until(lab, f"{link_local(mac)}%{lab.air}"), station.sim.output()[-3000:]
    assert ping6_until(lab, str(slaac(mac))), station.sim.output()[-3000:]
    done = lab.in_lan("ping", "-6", "-c", "5", "-i", "0.2", "-W", "2", str(slaac(mac)), check=False)
    assert " 0% packet loss" in done.stdout
    assert not [p for p in station.parts if p[0] == ETHERTYPE_IPV6]


def test_a_neighbour_holding_the_address_is_detected_as_duplicate(station, lab):
    mac = station.wifi.init().hw_address
    lab.in_lan("ip", "-6", "addr", "add", f"{link_local(mac)}/64", "dev", lab.air, "nodad")
    try:
        station.connect_lab()
        assert station.sim.wait_output("Duplicate IPv6 address detected (possible false positive)", 15), \
            station.sim.output()[-3000:]
    finally:
        lab.in_lan("ip", "-6", "addr", "del", f"{link_local(mac)}/64", "dev", lab.air, check=False)


class Reflector:
    """Sends the station's own neighbour solicitations back to it, as an access point that
    repeats multicast frames to every station does."""

    def __init__(self, lab, mac):
        self.mac = mac
        self.sock = run_in_netns(lab.lan, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW,
                                                                   socket.htons(ETHERTYPE_IPV6)))
        self.sock.bind((lab.air, ETHERTYPE_IPV6))
        self.sock.settimeout(0.2)
        self.reflected = []
        self.advertised = []
        self.enabled = True
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                frame, info = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            # Outgoing frames of this end are not the station's.
            if info[2] == socket.PACKET_OUTGOING or frame[6:12] != self.mac or len(frame) < 55:
                continue
            icmp_type = frame[54] if frame[20] == 58 else None
            if icmp_type == ICMPV6_NA:
                self.advertised.append(frame)
            if icmp_type == ICMPV6_NS and frame[0:2] == b"\x33\x33":
                self.reflected.append(frame)
                if self.enabled:
                    self.sock.send(frame)

    def send(self, frame):
        self.sock.send(frame)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


def test_reflected_solicitations_are_dropped_only_while_the_address_is_tentative(station_factory, lab):
    # The access point of the lab repeats nothing: the LAN's reflector does, seen from outside.
    radio = json.loads(json.dumps(RADIO))
    radio["access_points"][0]["reflect_multicast"] = False
    station = station_factory(radio)
    mac = station.wifi.init().hw_address
    reflector = Reflector(lab, mac)
    try:
        station.connect_lab()
        assert station.sim.wait_output("IPv6 address is valid", 15), station.sim.output()[-3000:]
        assert reflector.reflected, "the station sent no solicitation"
        assert "Dropping packet" in station.sim.output()
        assert "Duplicate IPv6 address" not in station.sim.output()
        assert ping6_until(lab, f"{link_local(mac)}%{lab.air}")
        # Every address preferred (the SLAAC one is tentative for a while after the advertisement):
        # the same frame now reaches the stack, which defends its address.
        assert ping6_until(lab, str(slaac(mac)))
        reflector.enabled = False
        drops = station.log_count("Dropping packet")
        advertised = len(reflector.advertised)
        reflector.send(reflector.reflected[0])
        deadline = time.monotonic() + 10
        while len(reflector.advertised) == advertised and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(reflector.advertised) > advertised
        assert station.log_count("Dropping packet") == drops
    finally:
        reflector.close()
