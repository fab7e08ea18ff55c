"""The firmware's shell over the Cli channel, end to end: pelorix-sim and the emulated other side."""

import re
import time

import pytest

from otherside import CLI_DATA_MAX, CliClient, CliMessageType, IntercomStatus

PROMPT = b"\r\n917>: "
UP = b"\x1b[A"
COMMANDS = ["free", "top", "log", "device_info", "crypto", "free_blocks", "echo", "uptime", "netstat", "help", "?", "exit"]


class Shell:
    def __init__(self, sim, link, cli):
        self.sim, self.link, self.cli = sim, link, cli

    def spawn(self):
        start = self.cli.mark()
        assert self.cli.spawn()
        banner = self.cli.wait_output(PROMPT, timeout=20, start=start)
        assert banner is not None, self.sim.output()
        return banner

    def run(self, line, timeout=20):
        """Types line and Enter; returns what came between the echo and the next prompt."""
        start = self.cli.mark()
        assert self.cli.send_keys(line + b"\r")
        out = self.cli.wait_output(PROMPT, timeout=timeout, start=start)
        assert out is not None, (line, bytes(self.cli.output[start:]))
        echo = line + b"\r\n"
        assert out.startswith(echo), out
        return out[len(echo) : -len(PROMPT)]

    def keys(self, keys, until, timeout=20):
        start = self.cli.mark()
        assert self.cli.send_keys(keys)
        out = self.cli.wait_output(until, timeout=timeout, start=start)
        assert out is not None, (keys, bytes(self.cli.output[start:]))
        return out


@pytest.fixture
def shell(pelorix_sim):
    link = pelorix_sim.attach()
    assert link.status == IntercomStatus.Ok, link.sync_error
    cli = CliClient(link)
    assert cli.open(20), pelorix_sim.output()
    yield Shell(pelorix_sim, link, cli)
    # Whatever the firmware sent, it kept the message format.
    assert cli.protocol_errors == []
    assert all(len(data) <= CLI_DATA_MAX for _, data in cli.messages)


def test_help_after_spawn_gives_the_banner_the_prompt_and_the_command_list(shell):
    assert shell.cli.spawn()
    # "help" and CR in one Data message: status 0x85.
    assert shell.cli.send_message(b"\x85help\r")
    out = shell.cli.wait_output(b"Find out more: ", timeout=20)
    assert out is not None, shell.sim.output()
    out = shell.cli.wait_output(PROMPT, start=len(out) - 1)
    text = bytes(shell.cli.output)
    assert text.startswith(b"\x1b[38;2;255;130;0m\r\n\x1b[97mWelcome to ORNEL Pad \x1b[93m917")
    assert b"Firmware version: " in text
    assert b"\r\n917>: help\r\nAvailable commands:\r\n\x1b[32m" in text
    listed = re.findall(rb"(\S+) +", text.split(b"Available commands:\r\n\x1b[32m")[1].split(b"\x1b[0m")[0])
    assert [name.decode() for name in listed] == COMMANDS
    assert text.endswith(PROMPT)
    data = [message for message in shell.cli.messages if message[0] == CliMessageType.Data]
    assert data and all(1 <= len(payload) <= CLI_DATA_MAX for _, payload in data)


def test_history_keeps_the_nine_most_recent_distinct_commands(shell):
    shell.spawn()
    for i in range(1, 13):
        assert shell.run(b"echo %d" % i) == b"%d\r\n" % i
    # Ten times Up stops at the ninth most recent, echo 4.
    out = shell.keys(UP * 10 + b"\r", PROMPT)
    assert out.endswith(b"\x1b[1G917>: echo 4\x1b[0K\r\n4\r\n" + PROMPT)
    # Running it again moved it to the front: one Up shows it, a second the one before.
    out = shell.keys(UP + UP + b"\x03", PROMPT)
    assert out == b"\x1b[1G917>: echo 4\x1b[0K\x1b[1G917>: echo 12\x1b[0K^C" + PROMPT


def test_completion_single_match_grid_and_no_completions_after_a_space(shell):
    shell.spawn()
    assert shell.keys(b"he\t", b"\x1b[0K") == b"he\x1b[7Ghelp\x1b[0K"
    shell.keys(b"\x03", PROMPT)
    grid = shell.keys(b"f\t", b"G")
    assert grid == b"f\n\r\x1b[7m" + b"free".ljust(30) + b"\x1b[0m" + b"free_blocks".ljust(30) + b"\x1b[0J\x1b[1A\x1b[8G"
    # Enter takes the selection without running it.
    out = shell.keys(b"\x1b[C\r", b"\x1b[0J\x1b[18G")
    assert out.endswith(b"\x1b[7Gfree_blocks\x1b[0K\x1b[18G\x1b[0J\x1b[18G")
    shell.keys(b"\x03", PROMPT)
    out = shell.keys(b"echo \t", b"G")
    assert out == b"echo \n\r\x1b[31mno completions\x1b[0m\x1b[0J\x1b[1A\x1b[12G"
    assert shell.keys(b"x\r", PROMPT) == b"\x1b[12G\x1b[0J\x1b[12Gx\r\nx\r\n" + PROMPT


@pytest.mark.parametrize("keys, shown", [(b"exit\r", b"exit\r\n"), (b"\x04", b"^D")], ids=["exit", "ctrl_d"])
def test_exit_and_ctrl_d_end_in_exactly_one_disconnect(shell, keys, shown):
    shell.spawn()
    start = shell.cli.mark()
    assert shell.cli.send_keys(keys)
    assert shell.cli.wait_disconnects(1, timeout=20)
    # The shell's last output goes out before the Disconnect.
    assert bytes(shell.cli.output[start:]) == shown
    assert shell.cli.messages[-1] == (CliMessageType.Disconnect, b"")
    time.sleep(0.5)
    assert shell.cli.disconnects == 1


def test_ctrl_c_cancels_the_line_and_keeps_the_shell(shell):
    shell.spawn()
    assert shell.keys(b"ec\x03", PROMPT) == b"ec^C" + PROMPT
    assert shell.run(b"echo still") == b"still\r\n"
    assert shell.cli.disconnects == 0


def test_disconnect_from_the_other_side_ends_the_shell_and_a_new_spawn_gets_a_fresh_one(shell):
    shell.spawn()
    assert shell.run(b"echo one") == b"one\r\n"
    assert shell.cli.disconnect()
    assert shell.cli.wait_disconnects(1, timeout=20)
    banner = shell.spawn()
    assert b"Welcome to ORNEL Pad" in banner
    # Empty history: Up shows nothing, Ctrl+C comes right after it.
    assert shell.keys(UP + b"\x03", PROMPT) == b"^C" + PROMPT
    assert shell.sim.wait_output("ProtocolDisconnect", 5)


def test_log_warn_raises_the_level_and_ctrl_c_restores_it(shell):
    shell.spawn()
    out = shell.keys(b"log warn\r", b"Press CTRL+C to stop...\r\n")
    assert b"Current log level: warn\r\n" in out
    shell.keys(b"\x03", PROMPT)
    out = shell.keys(b"log\r", b"Press CTRL+C to stop...\r\n")
    assert b"Current log level: debug\r\n" in out
    # At Debug the shell's own lines stream into the session.
    shell.keys(b"\x03", PROMPT)


def test_top_0_prints_one_table_without_cursor_home(shell):
    shell.spawn()
    out = shell.run(b"top 0")
    assert b"\x1b[1;1H" not in out
    assert out.startswith(b"Threads: ") and out.count(b"Threads: ") == 1
    assert out.endswith(b"\x1b[0J")
    names = re.findall(rb"\r\n\S+ +(\S+) +(?:Running|Ready|Blocked|Suspended) ", out)
    for thread in (b"CliIntercomSrv", b"IntercomSrv", b"CliShell", b"CliIntercomTx", b"top",
                   b"IntercomHeartbeatSrv", b"SerialControlDriver"):
        assert thread in names, out
    # The smallest free stack counts within each thread's configured stack.
    rows = re.findall(rb"\r\n\S+ +\S+ +\S+ +\d+   0x[0-9a-f]+ +(\d+) +(\d+|overflow) ", out)
    assert len(rows) == len(names), out
    for size, least in rows:
        assert least == b"overflow" or 0 < int(least) <= int(size), out


def test_uptime_format(shell):
    shell.spawn()
    assert re.fullmatch(rb"Uptime: \d\dd \d\dh \d\dm \d\ds", shell.run(b"uptime"))


@pytest.mark.parametrize(
    "payload",
    [b"\x00\x01", b"\x01", b"\xc0", b"\x41x", b"\x80", b"\x85ab"],
    ids=["spawn_size", "spawn_length", "type_3", "disconnect_payload", "empty_data", "data_short"],
)
def test_frames_that_break_the_protocol_are_dropped_and_the_shell_goes_on(shell, payload):
    shell.spawn()
    assert shell.cli.send_message(payload)
    assert shell.run(b"echo alive") == b"alive\r\n"
    assert shell.cli.disconnects == 0


def test_flood_of_spawn_and_disconnect_ends_in_the_session_the_last_word_asks_for(shell):
    for _ in range(20):
        assert shell.cli.spawn() and shell.cli.disconnect()
    # No wait: the last Spawn must be served however the burst went.
    shell.spawn()
    assert shell.run(b"echo alive") == b"alive\r\n"
    # Earlier sessions were all answered before this one began; this one is answered too.
    answered = shell.cli.disconnects
    assert shell.cli.disconnect()
    assert shell.cli.wait_disconnects(answered + 1)


@pytest.mark.parametrize("first", [b"exit\r", b""], ids=["after_exit", "while_connected"])
def test_a_spawn_sent_at_once_gets_a_fresh_shell_after_the_old_session_ends(shell, first):
    shell.spawn()
    assert shell.run(b"echo one") == b"one\r\n"
    assert shell.cli.send_keys(first + b"ec")
    assert shell.cli.spawn()
    assert shell.cli.send_keys(b"ho two\r")
    assert shell.cli.wait_sessions(2, timeout=20), shell.sim.output()
    assert shell.cli.disconnects == 1
    # The new shell got the keys sent after the Spawn, and the old one's half line is gone.
    not_found = b"\x1b[31mcould not find command `ho`, try `help`\x1b[0m"
    out = shell.cli.wait_output(PROMPT + b"ho two\r\n" + not_found + PROMPT, timeout=20)
    assert out is not None, bytes(shell.cli.output)
    assert b"\r\ntwo\r\n" not in bytes(shell.cli.output)
    assert shell.run(b"echo three") == b"three\r\n"


def test_keys_sent_without_a_session_never_reach_a_later_shell(shell):
    assert shell.cli.send_keys(b"echo stale\r")
    shell.spawn()
    assert shell.run(b"echo fresh") == b"fresh\r\n"
    assert b"stale" not in bytes(shell.cli.output)


@pytest.mark.parametrize("value", ["0", "x", "-1"])
def test_cores_takes_a_count_from_one(pelorix_sim_factory, value):
    sim = pelorix_sim_factory("--cores", value)
    assert sim.proc.wait(20) == 2
    assert "--cores takes a count of cores from 1" in sim.output()


def test_shell_with_one_core_runs_top_as_the_only_running_thread(pelorix_sim_factory):
    sim = pelorix_sim_factory("--cores", "1")
    link = sim.attach()
    assert link.status == IntercomStatus.Ok, link.sync_error
    cli = CliClient(link)
    assert cli.open(20), sim.output()
    shell = Shell(sim, link, cli)
    shell.spawn()
    out = shell.run(b"top 0")
    states = re.findall(rb"\r\n\S+ +(\S+) +(Running|Ready|Blocked|Suspended) ", out)
    assert [name for name, state in states if state == b"Running"] == [b"top"], out
