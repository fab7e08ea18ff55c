"""`otherside console` attaches the user's terminal to the firmware's shell; `otherside monitor` prints
what the firmware sends on every channel."""

import argparse
import os
import signal
import sys
import threading
from pathlib import Path

from .codec import CHANNEL_COUNT, IntercomChannelId, IntercomStatus, intercom_channel_get_name
from .board_commands import Commands, control_path, decode_frame, format_payload
from .link import SYNC_TIMEOUT_S, Link
from .usage import UsageError  # noqa: F401 - part of this module's interface
from . import shell_console
from .bridge import run_bridge
from . import matter_provision

REPO_ROOT = Path(__file__).resolve().parents[4]
DEFAULT_BUILD_DIR = REPO_ROOT / "build" / "dev"
VERSION_ID_FILE = "version-id"


def read_version_id(build_dir):
    path = Path(build_dir) / VERSION_ID_FILE
    try:
        text = path.read_text(encoding="ascii")
    except (OSError, UnicodeDecodeError) as err:
        raise UsageError(f"cannot read the version identifier from {path}: {err}") from None
    ident = text.strip()
    if not ident:
        raise UsageError(f"{path} is empty")
    return ident


def resolve_version_id(build_dir, override=None):
    if override is not None:
        if not override or not override.isascii():
            raise UsageError("--version-id must be non-empty ASCII")
        return override
    return read_version_id(build_dir)


def read_commands(stream, commands, printer):
    for line in stream:
        if not line.strip():
            continue
        if line.lstrip().startswith("/"):
            for text in commands.execute(line).splitlines():
                printer.line(f"otherside: {text}")
        else:
            printer.line("otherside: commands start with /; /help lists them")


class Printer:
    def __init__(self, out):
        self._out = out
        self._lock = threading.Lock()

    def line(self, text):
        with self._lock:
            self._out.write(text + "\n")
            self._out.flush()

    def __call__(self, kind, detail):
        if kind == "frame":
            channel_id, payload = detail
            decoded = decode_frame(channel_id, payload)
            if decoded is not None:
                self.line(f"[{intercom_channel_get_name(channel_id)}] {decoded}")
                return
            self.line(f"[{intercom_channel_get_name(channel_id)}] {len(payload)} bytes: {format_payload(payload)}")
        elif kind == "ready":
            channel_id, first = detail
            again = "" if first else " (again)"
            self.line(f"[meta] OTHER side ready: {intercom_channel_get_name(channel_id)}{again}")
        elif kind == "heartbeat":
            self.line(f"[meta] heartbeat {detail}")
        elif kind == "meta_fault":
            self.line(f"[meta] malformed meta frame dropped: {detail}")
        elif kind == "undeclared":
            self.line(f"[link] frame on undeclared channel {intercom_channel_get_name(detail[0])}")
        elif kind == "status":
            self.line(f"[link] status {IntercomStatus(detail).name}")
        elif kind == "closed":
            self.line(f"[link] wire closed: {detail}")


def run_monitor(args, out=sys.stdout):
    try:
        version_id = resolve_version_id(args.build_dir, args.version_id)
    except UsageError as err:
        print(f"otherside: {err}", file=sys.stderr)
        return 2
    link_path = args.link or os.environ.get("PELORIX_LINK") or str(Path(args.build_dir) / "link.sock")
    printer = Printer(out)
    printer.line(f"otherside: connecting to {link_path}")
    try:
        link = Link.connect(
            link_path,
            timeout=args.connect_timeout,
            wire_speed=args.wire_speed == "on",
            observer=printer,
            keep_frames=False,
        )
    except OSError as err:
        print(f"otherside: cannot connect to {link_path}: {err}", file=sys.stderr)
        return 1
    try:
        printer.line(f"otherside: synchronising, version {version_id}")
        if not link.sync(version_id, timeout=args.sync_timeout):
            printer.line(f"otherside: {link.sync_error}")
            return 1
        for channel in range(CHANNEL_COUNT):
            if channel == IntercomChannelId.Debug:
                continue
            if not link.open_channel(channel):
                break
            printer.line(f"[meta] THIS side ready: {intercom_channel_get_name(channel)}")
        commands = Commands(link, control_path(args))
        if not args.no_input:
            threading.Thread(
                target=read_commands, args=(sys.stdin, commands, printer), name="otherside-commands", daemon=True
            ).start()
        while link.status == IntercomStatus.Ok and link.connected:
            link.wait_status(
                (IntercomStatus.ErrorSync, IntercomStatus.ErrorFraming, IntercomStatus.ErrorTimeout), 0.5
            )
        printer.line(f"otherside: link ended, status {link.status.name}")
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        link.close()


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _add_link_options(command):
    command.add_argument("--link", help="link socket of pelorix-sim (default $PELORIX_LINK or BUILD_DIR/link.sock)")
    command.add_argument("--build-dir", default=str(DEFAULT_BUILD_DIR), help="build directory holding version-id")
    command.add_argument("--version-id", help="version identifier to hand-shake with instead of the build's")
    command.add_argument("--sync-timeout", type=float, default=SYNC_TIMEOUT_S, help="seconds (default 2)")
    command.add_argument("--connect-timeout", type=float, default=10.0, help="seconds to wait for the socket")
    command.add_argument("--wire-speed", choices=("on", "off"), default="on", help="pace bytes at the link's baud")
    command.add_argument(
        "--control", help="control socket of pelorix-sim, for the board commands (default $PELORIX_CONTROL)"
    )


def _add_tap_options(command, required):
    command.add_argument(
        "--tap", required=required, help="existing TAP device that plays this side's IP stack (WifiData bridge)"
    )
    command.add_argument("--tap-netns", help="network namespace the TAP device is in (default: this process's)")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="otherside", description="The main controller's side of the link.")
    commands = parser.add_subparsers(dest="command", required=True)
    console = commands.add_parser(
        "console", help="attach this terminal to the firmware's shell; board commands in the command mode"
    )
    _add_link_options(console)
    console.add_argument(
        "--escape",
        default=shell_console.DEFAULT_ESCAPE,
        help="key that opens the command mode, as ^X (default ^], i.e. Ctrl+])",
    )
    console.add_argument("--sim-log", help="pelorix-sim's log file, shown by the command mode's `log`")
    monitor = commands.add_parser(
        "monitor", help="connect, synchronise, print what arrives per channel and take board commands"
    )
    _add_link_options(monitor)
    monitor.add_argument("--no-input", action="store_true", help="do not read commands from standard input")
    bridge = commands.add_parser(
        "bridge", help="bridge the WifiData channel to a TAP device (and join a network with --ssid)"
    )
    _add_link_options(bridge)
    _add_tap_options(bridge, required=True)
    bridge.add_argument("--ssid", help="network to join once the bridge is up")
    bridge.add_argument("--passphrase", default="", help="its passphrase (none for an open network)")
    bridge.add_argument("--security", help="its security mode (default: Wpa2 with a passphrase, else Open)")
    _add_tap_options(console, required=False)
    provision = commands.add_parser(
        "provision-matter", help="write the Matter setup, attestation and device records into the key store"
    )
    _add_link_options(provision)
    matter_provision.add_arguments(provision)
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        if args.command == "console":
            return shell_console.run_console(args, connect=_connect)
        if args.command == "bridge":
            return run_bridge(args, connect=_connect)
        if args.command == "provision-matter":
            return matter_provision.run_command(args, _connect, sys.stdout)
        return run_monitor(args)
    except KeyboardInterrupt:
        return 0


def _connect(args, observer=None, channels=None):
    """(link, error text): a synchronised Link with `channels` (default: every one but Debug) declared."""
    version_id = resolve_version_id(args.build_dir, args.version_id)
    link_path = args.link or os.environ.get("PELORIX_LINK") or str(Path(args.build_dir) / "link.sock")
    try:
        link = Link.connect(
            link_path,
            timeout=args.connect_timeout,
            wire_speed=args.wire_speed == "on",
            observer=observer,
            keep_frames=True,
        )
    except OSError as err:
        return None, f"cannot connect to {link_path}: {err}"
    if not link.sync(version_id, timeout=args.sync_timeout):
        error = link.sync_error
        link.close()
        return None, error
    if channels is None:
        channels = [c for c in range(CHANNEL_COUNT) if c != IntercomChannelId.Debug]
    for channel in channels:
        if not link.open_channel(channel):
            link.close()
            return None, f"link ended, status {link.status.name}"
    return link, None
