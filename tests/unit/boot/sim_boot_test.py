#!/usr/bin/python3
"""Boots pelorix-sim as a process: the boot lines on the log port, in order and in the log line
format, a clean stop on SIGTERM, and the option errors."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

BOOT_TIMEOUT_S = 120
STOP_TIMEOUT_S = 60

# One log line: tick, coloured level letter and tag, colour reset, message, CR LF.
PREFIX = re.compile(rb"(\d+) \x1b\[0;3(\d)m\[([EWIDT])\]\[(\w+)\] \x1b\[0m")
LEVEL_COLOURS = {b"E": b"1", b"W": b"3", b"I": b"2", b"D": b"4", b"T": b"5"}
VERSION_BLOCK = re.compile(
    rb"\r\n\tFirmware version:\t[^\r\n]+\r\n\tBuild date:\t\t\d{4}-\d\d-\d\d"
    rb"\r\n\tGit Commit:\t\t[0-9a-f]{8} \(0\)( \(dirty\))?\r\n\tGit Branch:\t\t[^\r\n]+")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def read_until(proc, marker, timeout):
    """Reads the process's stdout until marker appears, the process ends or time runs out."""
    data = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def split_lines(data):
    """(tick, level, tag, message) for each line; every byte belongs to some line."""
    starts = [m.start() for m in PREFIX.finditer(data)]
    check(starts and starts[0] == 0, f"output does not begin with a log line: {data[:80]!r}")
    lines = []
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(data)
        chunk = data[start:end]
        m = PREFIX.match(chunk)
        tick, colour, level, tag = int(m.group(1)), m.group(2), m.group(3), m.group(4)
        check(LEVEL_COLOURS[level] == colour, f"wrong colour for level {level!r}: {chunk!r}")
        if check(chunk.endswith(b"\r\n"), f"line does not end with CR LF: {chunk!r}"):
            lines.append((tick, level.decode(), tag.decode(), chunk[m.end():-2]))
    return lines


def test_boot_and_sigterm(sim):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        proc = subprocess.Popen([sim], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        data = read_until(proc, b"Startup complete\r\n", BOOT_TIMEOUT_S)
        if not check(b"Startup complete\r\n" in data, f"no 'Startup complete' line: {data!r}"):
            proc.kill()
            proc.wait()
            return
        check(len(os.listdir(tmp)) == 1, "no temporary state directory while running")

        lines = split_lines(data)
        ticks = [line[0] for line in lines]
        check(ticks == sorted(ticks), f"ticks go backwards: {ticks}")
        # Bring-up lines before serial control routes the log are dropped; the interrupt
        # controller and the pin resources come up after it and their lines show.
        check(not any(line[2] in ("VeskHalOs", "VeskHalClock", "RNG") for line in lines),
              "lines from before the log handler reached the log port")
        after_routing = [("I", "VeskHalInterrupt", b"Init OK"), ("I", "VeskHalResources", b"Init OK")]
        check([line[1:] for line in lines[:2]] == after_routing,
              f"bring-up lines after the log routing missing: {lines[:2]!r}")
        lines = lines[2:]
        check(lines and lines[0][1:3] == ("I", "Pelorix") and VERSION_BLOCK.fullmatch(lines[0][3]),
              f"first line after bring-up is not the version block: {lines[:1]!r}")

        expected = [("I", "Pelorix", rb"Boot mode 0"),
                    ("I", "SvcStartup", rb"Starting (\d+) services"),
                    ("I", "SvcStartup", rb"Running (\d+) startup hooks"),
                    ("I", "Pelorix", rb"Startup complete")]
        position, services = 1, []
        for level, tag, pattern in expected:
            while position < len(lines):
                _, got_level, got_tag, message = lines[position]
                position += 1
                if got_tag == "SvcStartup" and message.startswith(b"Starting service "):
                    services.append(message)
                if (got_level, got_tag) == (level, tag) and re.fullmatch(pattern, message):
                    break
            else:
                check(False, f"missing or out of order: [{level}][{tag}] {pattern!r}")
        counts = [int(m.group(1)) for m in
                  (re.search(rb"Starting (\d+) services", line[3]) for line in lines) if m]
        if counts:
            check(len(services) == counts[0],
                  f"{counts[0]} services announced, {len(services)} started")

        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        check(code == 0, f"exit status {code} after SIGTERM, stderr: {proc.stderr.read()!r}")
        check(os.listdir(tmp) == [], "temporary state directory left behind")
        proc.stdout.close()
        proc.stderr.close()


def test_state_and_log_options(sim):
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "made", "here")
        log = os.path.join(tmp, "log.txt")
        proc = subprocess.Popen([sim, "--state", state, "--log", log], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        deadline = time.monotonic() + BOOT_TIMEOUT_S
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(log) and b"Startup complete" in open(log, "rb").read():
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=STOP_TIMEOUT_S)
        check(proc.returncode == 0, f"exit status {proc.returncode} after SIGINT: {err!r}")
        check(os.path.isdir(state), "--state directory not created or not kept")
        check(b"Startup complete" in open(log, "rb").read(), "--log file lacks the boot lines")
        check(out == b"", f"log lines on stdout despite --log: {out[:80]!r}")


def expect_usage_error(sim, args, what):
    proc = subprocess.run([sim] + args, capture_output=True, timeout=STOP_TIMEOUT_S)
    check(proc.returncode == 2, f"{what}: exit status {proc.returncode}, expected 2")
    return proc.stderr.decode(errors="replace")


def test_option_errors(sim):
    err = expect_usage_error(sim, ["--bogus"], "unknown option")
    check("Usage: pelorix-sim" in err and "Exit status" in err, f"no usage text: {err!r}")
    expect_usage_error(sim, ["--state"], "missing value")

    with tempfile.TemporaryDirectory() as tmp:
        blocker = os.path.join(tmp, "file")
        open(blocker, "w").close()
        for state, what in ((os.path.join(blocker, "sub"), "state below a file"),
                            (blocker, "state is a file"),
                            ("/proc/self", "state not writable")):
            err = expect_usage_error(sim, ["--state", state], what)
            check(err.count("\n") == 1 and state in err, f"{what}: not one line naming it: {err!r}")

    proc = subprocess.run([sim, "--help"], capture_output=True, timeout=STOP_TIMEOUT_S)
    check(proc.returncode == 0 and b"--state DIR" in proc.stdout, "--help")


def main():
    sim = sys.argv[1]
    test_boot_and_sigterm(sim)
    test_state_and_log_options(sim)
    test_option_errors(sim)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
