"""The firmware as a Matter device, commissioned and driven by matter.js over the simulated Wi-Fi:
pelorix-sim in the lab's LAN namespace, its other side in this process, the controller in the
LAN. The controller finds the device only by mDNS through the air, attestation is strict against
an offline trust store holding matter.js's test PAA and CD signer."""

import json
import re
import subprocess
import time

import pytest

from conftest import DISCRIMINATOR, PASSCODE
from matter_rig import (
    KVS_FIRST_KEY,
    KVS_LAST_KEY,
    KVS_MAP_KEY,
    MATTER_JS,
    PRODUCT_ID,
    VENDOR_ID,
    WAIT_S,
    ControllerError,
    MatterCommissioningStatus,
    MatterFrameType,
    MatterSwitchState,
    power_cut_exit,
)

POWER_CUT_EXIT = 72
WRONG_FRAME = "Wrong frame type, even though protocol version had been verified by Intercom"
STARTUP_ON_OFF = {0: 0, 1: 1, 2: 2, 3: None}  # SwitchStartupMode -> StartUpOnOff (3: null)


def decode_codes(lab, qr, manual):
    done = subprocess.run(["ip", "netns", "exec", lab.lan, "node", str(MATTER_JS / "controller.mjs"), "decode", qr,
                           manual], cwd=MATTER_JS, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def strict_findings(reply):
    return [f for f in reply["findings"] if f["level"] != "info"]


def commissionable(controllers):
    """Commissionable instances with the device's discriminator, as the air answers a browse."""
    return [i for i in controllers.request("browse", service="_matterc._udp", ms=3000)["instances"]
            if f"D={DISCRIMINATOR}" in i.get("txt", [])]


def instance_names(controllers, service):
    return {i["name"] for i in controllers.request("browse", service=service, ms=3000)["instances"]}


def commission(device, controllers, name, pairing_code=None):
    """The Commission frame (unless a code is given), then matter.js commissions by the manual code.
    Returns the controller's reply and the index of the frames from before it."""
    start = device.mark()
    if pairing_code is None:
        success, _, pairing_code = device.commission()
        assert success
    reply = controllers.request("commission", name=name, pairingCode=pairing_code)
    assert strict_findings(reply) == [], reply
    return reply, start


def reach_again(controllers, name, command="toggle"):
    """A command after the device lost power: the controller's old session died with it (nothing
    could close it), so the first attempt may wait out its retransmissions; a later one runs on a
    new CASE session, found operationally. The time until one got through."""
    started = time.monotonic()
    for _ in range(3):
        reply = controllers.request("invoke", name=name, command=command, check=False, timeoutMs=int(WAIT_S * 2000))
        if reply["ok"]:
            return time.monotonic() - started
    raise AssertionError(f"{name} never reached the device again: {reply['error']}")


def switch_to(device, controllers, name, on):
    """The controller sets OnOff; the other side hears of it when it changed."""
    was = controllers.request("read", name=name)["onOff"]
    mark = device.mark()
    controllers.request("invoke", name=name, command="on" if on else "off")
    if was != on:
        device.wait_frame(MatterFrameType.SwitchState, MatterSwitchState.On if on else MatterSwitchState.Off, mark)
    assert controllers.request("read", name=name)["onOff"] == on


def test_matter_js_commissions_and_drives_the_device_over_the_air(matter_lab, controllers, lab):
    device = matter_lab.start()
    assert device.wait_ready() == 0
    # Nothing is advertised for commissioning until the other side asks.
    assert commissionable(controllers) == []

    start = device.mark()
    success, qr, manual = device.commission()
    assert success and re.fullmatch(r"\d{4}-\d{3}-\d{4}", manual), (qr, manual)
    decoded = decode_codes(lab, qr, manual)
    assert decoded["qr"] == {"version": 0, "vendorId": VENDOR_ID, "productId": PRODUCT_ID, "flowType": 0,
                             "discoveryCapabilities": 4, "discriminator": DISCRIMINATOR, "passcode": PASSCODE}
    assert decoded["manual"] == {"shortDiscriminator": DISCRIMINATOR >> 8, "passcode": PASSCODE}
    # The window is open and advertised through the air, found by the discriminator's subtypes.
    [instance] = commissionable(controllers)
    assert instance["port"] == 5540, instance
    for subtype in (f"_L{DISCRIMINATOR}", f"_S{DISCRIMINATOR >> 8}"):
        assert instance["name"] in instance_names(controllers, f"{subtype}._sub._matterc._udp"), subtype

    kvs_before = device.control.request("nvm_changes", first_key=KVS_FIRST_KEY, last_key=KVS_LAST_KEY)
    reply, _ = commission(device, controllers, "a", manual)
    kvs_after = device.control.request("nvm_changes", first_key=KVS_FIRST_KEY, last_key=KVS_LAST_KEY)
    print(f"commissioning: {reply['ms']:.0f} ms, {kvs_after['writes'] - kvs_before['writes']} KVS writes, "
          f"{kvs_after['deletes'] - kvs_before['deletes']} deletes")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, start)
    assert device.statuses(start) == [MatterCommissioningStatus.Started, MatterCommissioningStatus.Complete]

    # Found operationally: one instance of the fabric on the operational port.
    operational = [i for i in controllers.request("browse", service="_matter._tcp", ms=3000)["instances"]
                   if i.get("port") == 5540]
    assert len(operational) == 1, operational
    assert re.fullmatch(r"[0-9A-F]{16}-[0-9A-F]{16}\._matter\._tcp\.local", operational[0]["name"])
    # The window closed with the commissioning.
    assert commissionable(controllers) == []

    # Controller -> device -> other side.
    for command, state in (("on", MatterSwitchState.On), ("off", MatterSwitchState.Off),
                           ("toggle", MatterSwitchState.On)):
        mark = device.mark()
        controllers.request("invoke", name="a", command=command)
        device.wait_frame(MatterFrameType.SwitchState, state, mark)
        assert controllers.request("read", name="a")["onOff"] == (state == MatterSwitchState.On)

    # Other side -> device -> controller, through the subscription.
    for on in (False, True):
        after = controllers.request("reports", name="a")["count"]
        mark = device.mark()
        assert device.matter.set_switch(on)
        controllers.request("waitReport", name="a", value=on, after=after, timeoutMs=int(WAIT_S * 1000))
        # The change comes back to the other side once, as its confirmation.
        state = MatterSwitchState.On if on else MatterSwitchState.Off
        device.wait_frame(MatterFrameType.SwitchState, state, mark)
        assert [e.value for e in device.events(mark, MatterFrameType.SwitchState)] == [state]


def test_a_second_fabric_through_an_opened_window_and_its_removal(matter_lab, controllers):
    device = matter_lab.start()
    device.wait_ready()
    _, start = commission(device, controllers, "a")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, start)

    window = controllers.request("openWindow", name="a", passcode=PASSCODE + 1, discriminator=DISCRIMINATOR + 1)
    mark = device.mark()
    commission(device, controllers, "b", window["pairingCode"])
    device.wait_frame(MatterFrameType.FabricCountUpdate, 2, mark)
    assert controllers.request("fabrics", name="b")["commissionedFabrics"] == 2
    # Each fabric controls the device.
    for name, command, state in (("b", "on", MatterSwitchState.On), ("a", "off", MatterSwitchState.Off)):
        mark = device.mark()
        controllers.request("invoke", name=name, command=command)
        device.wait_frame(MatterFrameType.SwitchState, state, mark)

    mark = device.mark()
    controllers.request("decommission", name="b")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, mark)
    assert controllers.request("fabrics", name="a")["commissionedFabrics"] == 1
    controllers.request("invoke", name="a", command="on")


def test_a_restart_keeps_the_fabric_and_applies_the_startup_mode(matter_lab, controllers):
    device = matter_lab.start()
    device.wait_ready()
    commission(device, controllers, "a")
    state = device.state

    # (mode, switch before the restart, switch after it): On, then Toggle, then Last (restore).
    for mode, before, after in ((1, False, True), (2, True, False), (3, True, True)):
        assert device.matter.set_startup_mode(mode)
        # Applied on the Matter thread after the frame: read until it shows.
        for _ in range(50):
            read = controllers.request("read", name="a")
            if read["startUpOnOff"] == STARTUP_ON_OFF[mode]:
                break
        assert read["startUpOnOff"] == STARTUP_ON_OFF[mode], read
        switch_to(device, controllers, "a", before)

        assert matter_lab.stop(device) == 0
        device = matter_lab.start(state)
        # Before BackendReady: the state StartUpOnOff left (pushed as it is applied, and again as
        # the current state), then the fabric count.
        assert device.wait_ready() == 1
        frames = device.events(0)
        ready = next(i for i, e in enumerate(frames) if e.type == MatterFrameType.BackendReady)
        states = [e.value for e in frames[:ready] if e.type == MatterFrameType.SwitchState]
        want = MatterSwitchState.On if after else MatterSwitchState.Off
        assert states and set(states) == {want}, [str(e) for e in frames]
        assert device.statuses() == []
        # The controller reaches it again over CASE (found operationally) and is obeyed.
        mark = device.mark()
        print(f"startup mode {mode}: reached again after {reach_again(controllers, 'a'):.1f} s")
        device.wait_frame(MatterFrameType.SwitchState, MatterSwitchState.Off if after else MatterSwitchState.On, mark)
        assert controllers.request("read", name="a")["onOff"] == (not after)
    assert commissionable(controllers) == []


def test_reset_wipes_the_matter_state_and_the_device_is_commissionable_again(matter_lab, controllers):
    device = matter_lab.start()
    device.wait_ready()
    _, start = commission(device, controllers, "a")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, start)

    mark = device.mark()
    assert device.matter.reset()
    # The Matter state restarts: BackendReady again, with no fabric.
    assert device.matter.wait_event(MatterFrameType.BackendReady, WAIT_S, after=mark) is not None, \
        device.sim.output()[-4000:]
    assert [e.value for e in device.events(mark, MatterFrameType.FabricCountUpdate)][-1:] == [0]
    with pytest.raises(ControllerError):
        controllers.request("invoke", name="a", command="on", timeoutMs=20000)

    _, start = commission(device, controllers, "fresh")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, start)
    mark = device.mark()
    controllers.request("invoke", name="fresh", command="on")
    device.wait_frame(MatterFrameType.SwitchState, MatterSwitchState.On, mark)


def restart_after_cut(matter_lab, device):
    """The device dead of the armed power cut, booted again on its state: its fabric count."""
    assert power_cut_exit(device) == POWER_CUT_EXIT, device.sim.output()[-3000:]
    matter_lab.devices.remove(device)
    device.close()
    again = matter_lab.start(device.state)
    return again, again.wait_ready()


# (first key, last key, changes allowed before the cut): in the map's saves alone, or any change of
# the key-value store, early and late in commissioning.
COMMISSIONING_CUTS = [
    pytest.param(KVS_MAP_KEY, KVS_MAP_KEY, 0, id="first-map-save"),
    pytest.param(KVS_MAP_KEY, KVS_MAP_KEY, 3, id="fourth-map-save"),
    pytest.param(KVS_FIRST_KEY, KVS_LAST_KEY, 6, id="kvs-change-7"),
    pytest.param(KVS_FIRST_KEY, KVS_LAST_KEY, 14, id="kvs-change-15"),
]


@pytest.mark.parametrize("first,last,count", COMMISSIONING_CUTS)
def test_a_power_cut_during_commissioning_leaves_no_fabric_or_a_whole_one(matter_lab, controllers, first, last,
                                                                         count):
    device = matter_lab.start()
    device.wait_ready()
    success, _, manual = device.commission()
    assert success
    device.control.request("nvm_power_cut", count=count, first_key=first, last_key=last)
    reply = controllers.request("commission", name="a", pairingCode=manual, check=False, timeoutMs=90000)
    if not reply["ok"]:
        # Its commissioning may go on trying in the background: it must not take the next window.
        controllers.request("close", name="a")
    device, fabrics = restart_after_cut(matter_lab, device)
    print(f"cut after {count} changes of {first:x}-{last:x}: commissioning {'ended' if reply['ok'] else 'failed'}, "
          f"{fabrics} fabric(s) after the restart")
    assert fabrics in (0, 1)
    if fabrics == 1:
        # The new set, whole: advertised on the operational port, and a Reset still clears it.
        assert any(i.get("port") == 5540 for i in
                   controllers.request("browse", service="_matter._tcp", ms=3000)["instances"])
        if reply["ok"]:
            reach_again(controllers, "a", "on")
        mark = device.mark()
        assert device.matter.reset()
        assert device.matter.wait_event(MatterFrameType.BackendReady, WAIT_S, after=mark) is not None
    # With the old set (or after the reset) the device is commissioned as new.
    _, start = commission(device, controllers, "again")
    device.wait_frame(MatterFrameType.FabricCountUpdate, 1, start)


def test_a_power_cut_in_the_map_save_of_a_removal_keeps_the_old_or_the_new_fabric_set(matter_lab, controllers):
    device = matter_lab.start()
    device.wait_ready()
    commission(device, controllers, "a")
    window = controllers.request("openWindow", name="a", passcode=PASSCODE + 1, discriminator=DISCRIMINATOR + 1)
    mark = device.mark()
    commission(device, controllers, "b", window["pairingCode"])
    device.wait_frame(MatterFrameType.FabricCountUpdate, 2, mark)

    # The removal frees records; the map's save of the frees is where power goes.
    device.control.request("nvm_power_cut", count=0, first_key=KVS_MAP_KEY, last_key=KVS_MAP_KEY)
    controllers.request("decommission", name="b", check=False, timeoutMs=30000)
    device, fabrics = restart_after_cut(matter_lab, device)
    print(f"cut in the removal's map save: {fabrics} fabric(s) after the restart")
    assert fabrics in (1, 2)
    # Fabric a is whole in either set.
    reach_again(controllers, "a", "on")
    assert controllers.request("fabrics", name="a")["commissionedFabrics"] == fabrics


def bad_frames():
    def frame(kind, body=b"", size=538):
        payload = bytearray(size)
        payload[0] = kind
        payload[2:2 + len(body)] = body
        return bytes(payload[:size])

    initialization = bytearray(frame(0))
    initialization[3:5] = b"EV"
    initialization[536:538] = (513).to_bytes(2, "little")  # past the 512-byte field
    unterminated = bytearray(frame(0))
    unterminated[3:23] = b"X" * 20
    return [
        ("commission of 537 bytes", frame(5, size=537)),
        ("reset of 539 bytes", frame(4, size=539)),
        ("switch state of 2 bytes", frame(2, b"\x02", size=2)),
        ("type 9", frame(9)),
        ("type 255", frame(255, b"\x02")),
        ("BackendReady, ours to send", frame(1)),
        ("PairingCodes, ours to send", frame(6, b"\x01")),
        ("CommissionStatus, ours to send", frame(7, b"\x02")),
        ("FabricCountUpdate, ours to send", frame(8, b"\x05")),
        ("switch state 3", frame(2, b"\x03")),
        ("switch state 255", frame(2, b"\xff")),
        ("startup mode 4", frame(3, b"\x04")),
        ("cd.length 513", bytes(initialization)),
        ("hardware version without terminator", bytes(unterminated)),
    ]


def test_bad_matter_frames_are_not_acted_on(matter_lab, controllers):
    device = matter_lab.start()
    device.wait_ready()
    commission(device, controllers, "a")
    controllers.request("invoke", name="a", command="off")
    before_log = device.sim.output().count(WRONG_FRAME)
    mark = device.mark()
    cases = bad_frames()
    for _, payload in cases:
        assert device.matter.send_raw(payload)
    # A good frame after them is served: everything before it has been handled by then.
    assert device.matter.set_switch(True)
    device.wait_frame(MatterFrameType.SwitchState, MatterSwitchState.On, mark)
    assert [str(e) for e in device.events(mark)] == ["SwitchState On"]
    assert device.matter.malformed == []
    assert device.sim.output().count(WRONG_FRAME) - before_log == len(cases)
    # Not reset, not reopened, and the controller's view agrees.
    assert controllers.request("fabrics", name="a")["commissionedFabrics"] == 1
    assert controllers.request("read", name="a")["onOff"] is True
    assert commissionable(controllers) == []
    assert device.sim.proc.poll() is None
