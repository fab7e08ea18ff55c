"""What a person does with the lab network: `scripts/netlab run` in a real terminal (tmux), the
console's command mode scans and joins, and the main controller's namespace then pings the LAN."""

import json
import shutil
import subprocess
import time
import uuid

import pytest

from wifi_lab import LAB_PASSPHRASE, LAB_SSID, LAN_V4, NETLAB, RADIO, sim_path


class Screen:
    def __init__(self):
        self.socket = f"pxnetlab-{uuid.uuid4().hex[:8]}"

    def __call__(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True,
                              timeout=30).stdout

    def wait(self, text, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            screen = self("capture-pane", "-p", "-t", "lab")
            if text in screen:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never shown:\n{screen}")
            time.sleep(0.1)

    def keys(self, *keys):
        self("send-keys", "-t", "lab", *keys)


def test_console_in_the_lab_scans_joins_and_the_main_controller_pings(lab, tmp_path):
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    radio = tmp_path / "radio.json"
    radio.write_text(json.dumps(RADIO))
    screen = Screen()
    env = f"PELORIX_BUILD_DIR={sim_path().parent} PELORIX_LOG={tmp_path}/sim.log TMPDIR={tmp_path}"
    screen("new-session", "-d", "-s", "lab", "-x", "160", "-y", "50",
           f"env {env} {NETLAB} run {lab.name} --radio {radio}; sleep 30")
    try:
        screen.wait("917>:")
        screen.keys("C-]")
        screen.wait("otherside>")
        screen.keys("wifi scan", "Enter")
        shown = screen.wait("lab-enterprise")
        assert LAB_SSID in shown and "Wpa2" in shown and "Unsupported" in shown
        screen.keys(f"wifi connect {LAB_SSID} {LAB_PASSPHRASE}", "Enter")
        screen.wait(f"connect {LAB_SSID} (Wpa2): Ok")
        address = lab.wait_mc_address(60)
        assert address is not None
        assert lab.in_mc("ping", "-c", "2", "-W", "5", LAN_V4, check=False).returncode == 0
        screen.keys("wifi status", "Enter")
        status = screen.wait("bridge: ")
        assert "Connected" in status.split("wifi status")[-1]
        screen.keys("quit", "Enter")
        screen.wait("left by quit")
    finally:
        try:
            screen("kill-server")
        except subprocess.CalledProcessError:
            pass
