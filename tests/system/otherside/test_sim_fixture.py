"""The pelorix-sim fixture, run against a stand-in executable."""

import signal

import pytest

import conftest

STAND_IN = """#!/bin/sh
case "$1" in --help) echo "{help}"; exit 0;; esac
echo "args: $*"
exec sleep 120
"""


def write_stand_in(path, help_text):
    path.write_text(STAND_IN.format(help=help_text))
    path.chmod(0o755)
    return path


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    binary = write_stand_in(tmp_path / "pelorix-sim", "usage: pelorix-sim [--state DIR] [--link PATH]")
    monkeypatch.setenv("PELORIX_SIM", str(binary))
    return binary


def test_each_process_gets_fresh_state_and_sockets_and_is_stopped(stand_in, pelorix_sim_factory):
    first = pelorix_sim_factory("--wire-speed", "off")
    second = pelorix_sim_factory()
    assert first.wait_output("args:", 20)
    expected = f"--state {first.state_dir} --link {first.link_path} --control {first.control_path} --wire-speed off"
    assert expected in first.output()
    assert first.state_dir != second.state_dir and first.link_path != second.link_path
    assert first.state_dir.is_dir() and not any(first.state_dir.iterdir())
    assert first.build_dir == stand_in.parent
    assert first.stop() == -signal.SIGTERM
    assert second.proc.poll() is None


def test_a_binary_without_link_is_not_used(tmp_path):
    assert not conftest._supports_link(write_stand_in(tmp_path / "old-sim", "usage: pelorix-sim [--state DIR]"))
    assert conftest._supports_link(write_stand_in(tmp_path / "new-sim", "usage: pelorix-sim [--link PATH]"))


LEAKING = """#!/bin/sh
trap 'echo "==1==ERROR: LeakSanitizer: detected memory leaks" >&2;
      echo "Direct leak of 24 byte(s) in 1 object(s) allocated from:" >&2;
      echo "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s)." >&2; exit 23' TERM
echo "args: $*"
while :; do sleep 0.1; done
"""


def test_a_leak_report_at_the_clean_stop_is_found(tmp_path):
    binary = tmp_path / "pelorix-sim"
    binary.write_text(LEAKING)
    binary.chmod(0o755)
    sim = conftest.Sim(binary, tmp_path, [])
    try:
        assert sim.wait_output("args:", 20)
        assert sim.leak_report() is None
    finally:
        assert sim.stop() == 23
    report = sim.leak_report()
    assert report.startswith("ERROR: LeakSanitizer: detected memory leaks")
    assert report.rstrip().endswith("24 byte(s) leaked in 1 allocation(s).")
