"""The shell's netstat against the local stack of pelorix-sim-echo, whose IP echo keeps a UDP
and a listening TCP block open on port 7."""

import os
import re
import time
from pathlib import Path

import pytest

from conftest import sim_binary
from otherside import CliClient, IntercomStatus

PROMPT = b"917>: "


@pytest.fixture
def cli(monkeypatch, request):
    binary = Path(os.environ.get("PELORIX_SIM_ECHO") or sim_binary().parent / "pelorix-sim-echo")
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    monkeypatch.setenv("PELORIX_SIM", str(binary))
    sim = request.getfixturevalue("pelorix_sim_factory")()
    link = sim.attach()
    assert link.status == IntercomStatus.Ok, link.sync_error
    client = CliClient(link)
    assert client.open(20), sim.output()
    start = client.mark()
    assert client.spawn()
    assert client.wait_output(PROMPT, timeout=20, start=start) is not None
    # The echo opens its blocks once the stack runs, which may be after the shell is up.
    deadline = time.monotonic() + 20
    while b"*:7 " not in run(client, b"netstat"):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    return client


def run(cli, line):
    start = cli.mark()
    assert cli.send_keys(line + b"\r")
    out = cli.wait_output(PROMPT, timeout=20, start=start)
    assert out is not None, bytes(cli.output[start:])
    return out[len(line) + 2 : -len(PROMPT)]


def test_connection_table_lists_the_echo_blocks(cli):
    out = run(cli, b"netstat")
    lines = out.split(b"\r\n")
    assert lines[0] == (b"Proto  Recv-Q Send-Q Local Address          Foreign Address        State"
                        b"\x1b[0K")
    assert b"TCP    0      0      *:7                    *:*                    LISTEN\x1b[0K" in lines
    assert b"UDP    0      0      *:7                    *:*                   \x1b[0K" in lines


def test_pool_statistics_list_sixteen_pools_ending_with_the_packet_pool(cli):
    out = run(cli, b"netstat -s")
    lines = [line for line in out.split(b"\r\n") if line]
    assert re.match(rb"Pool +Used +Total +Watermark +Errors +%Util\x1b\[0K", lines[0])
    pools = lines[1:]
    assert len(pools) == 16
    assert pools[-1].startswith(b"PBUF_POOL ")
    assert re.match(rb"UDP_PCB +1 +8 +1 +0 +12\x1b\[0K", [p for p in pools if p.startswith(b"UDP_PCB")][0])


def test_unknown_argument_prints_it_and_the_usage(cli):
    out = run(cli, b"netstat -x")
    assert out.startswith(b"Unknown argument: -x\r\nUsage: netstat [options]\r\n")
    assert b"  -h, --help          Show this help message\r\n" in out


def test_continuous_mode_stops_on_ctrl_c(cli):
    start = cli.mark()
    assert cli.send_keys(b"netstat -c\r")
    assert cli.wait_output(b"\x1b[0J", timeout=20, start=start) is not None
    assert cli.send_keys(b"\x03")
    assert cli.wait_output(PROMPT, timeout=20, start=start) is not None
