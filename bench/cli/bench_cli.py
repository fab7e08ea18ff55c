#!/usr/bin/python3
"""The shell over the Cli channel, with the wire-speed model on (11,250,000 baud, 1024-byte frames).

Prints RESULT lines (bench/run collects them):
- keystroke echo round trip: one key in a Data message until its echo is back, ms, median and p99;
- output throughput of a long output ("top 0" repeated, from its first Data message to its last),
  bytes/s, and its share of the channel's ceiling: 63 payload bytes per frame at
  11,250,000 / 10 / 1024 frames/s = 69,213 bytes/s;
- payload bytes per Data message of that output (63 at most).
"""

import argparse
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import CLI_DATA_MAX, CliClient, CliMessageType, IntercomStatus, Link  # noqa: E402
from otherside.console import read_version_id  # noqa: E402

FRAMES_PER_S = 11_250_000 / 10 / 1024
CEILING_BYTES_PER_S = CLI_DATA_MAX * FRAMES_PER_S
PROMPT = b"\r\n917>: "
KEYSTROKES = 300
OUTPUT_RUNS = 15


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class Sim:
    def __init__(self, binary):
        self.workdir = Path(tempfile.mkdtemp(prefix="pxbench-cli-"))
        self.link_path = self.workdir / "link.sock"
        self.log_path = self.workdir / "sim.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [str(binary), "--state", str(self.workdir / "state"), "--link", str(self.link_path)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            )

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.workdir, ignore_errors=True)


def keystroke_round_trips(cli):
    samples = []
    for i in range(KEYSTROKES):
        if i % 50 == 0:
            start = cli.mark()
            cli.send_keys(b"\x03")
            if cli.wait_output(PROMPT, timeout=10, start=start) is None:
                raise RuntimeError("no prompt after Ctrl+C")
        key = b"abcdefghij"[i % 10 : i % 10 + 1]
        start = cli.mark()
        sent = time.perf_counter()
        cli.send_keys(key)
        if cli.wait_output(key, timeout=10, start=start) is None:
            raise RuntimeError(f"no echo of {key!r}")
        samples.append((time.perf_counter() - sent) * 1000.0)
    return samples


def output_throughput(cli):
    """Bytes/s of "top 0" output from its first Data message to its last, so that the command's
    start-up is not counted; and the payload per Data message."""
    total_bytes, total_s = 0, 0.0
    first_message = len(cli.messages)
    for _ in range(OUTPUT_RUNS):
        start = cli.mark()
        cli.send_keys(b"top 0\r")
        echoed = cli.wait_output(b"top 0\r\n", timeout=10, start=start)
        if echoed is None:
            raise RuntimeError("no echo of the command")
        body_start = start + len(echoed)
        if cli.wait_output(PROMPT, timeout=30, start=body_start) is None:
            raise RuntimeError("top 0 never ended")
        body_end = cli.mark()
        arrivals = [(t, end) for t, end in cli.data_arrivals if body_start < end <= body_end]
        (t_first, first_end), (t_last, _) = arrivals[0], arrivals[-1]
        total_bytes += body_end - first_end
        total_s += t_last - t_first
    data = [len(d) for t, d in cli.messages[first_message:] if t == CliMessageType.Data]
    return total_bytes / total_s, (total_bytes / OUTPUT_RUNS), statistics.mean(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args = parser.parse_args()
    binary = Path(args.sim)
    sim = Sim(binary)
    link = None
    try:
        link = Link.connect(sim.link_path, timeout=30.0, wire_speed=True)
        if not link.sync(read_version_id(binary.parent), timeout=30.0):
            print(f"bench_cli: {link.sync_error}", file=sys.stderr)
            return 1
        cli = CliClient(link)
        if not cli.open(30.0) or not cli.spawn() or cli.wait_output(PROMPT, timeout=30) is None:
            print(f"bench_cli: no shell (link {link.status.name})", file=sys.stderr)
            return 1
        samples = keystroke_round_trips(cli)
        result("cli_keystroke_echo_rtt_ms_median", statistics.median(samples), "ms")
        result("cli_keystroke_echo_rtt_ms_p99", percentile(samples, 0.99), "ms")
        rate, size, per_message = output_throughput(cli)
        result("cli_output_throughput_bytes_per_s", rate, "bytes/s")
        result("cli_output_throughput_ceiling_ratio", rate / CEILING_BYTES_PER_S, "ratio")
        result("cli_output_bytes_per_data_message", per_message, "bytes")
        result("cli_top_output_measured_bytes", size, "bytes")
        cli.disconnect()
        cli.wait_disconnects(1, timeout=5)
        return 0 if link.status == IntercomStatus.Ok else 1
    finally:
        if link is not None:
            link.close()
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
