"""`otherside bridge`: the main controller's network side alone, for a lab network or a benchmark.

Declares WifiControl and WifiData, asks the station's MAC, gives it to the TAP device and moves
frames until SIGTERM or Ctrl-C; with --ssid it also joins that network first. One status line
per event on standard output ("bridge up", "connect SSID: Ok", link reports), so that a script
can wait for them.
"""

import sys
import threading

from .codec import IntercomChannelId, IntercomStatus
from .usage import UsageError
from .wifi import WifiControlClient, WifiStatus, check_credentials, parse_security_mode
from .wifi_data import start_bridge


def run_bridge(args, connect, out=sys.stdout):
    lock = threading.Lock()

    def say(text):
        with lock:
            out.write(text + "\n")
            out.flush()

    try:
        security = parse_security_mode(args.security) if args.security else None
    except ValueError as err:
        print(f"otherside: {err}", file=sys.stderr)
        return 2
    try:
        link, error = connect(args, channels=(IntercomChannelId.WifiControl, IntercomChannelId.WifiData))
    except UsageError as err:
        print(f"otherside: {err}", file=sys.stderr)
        return 2
    if link is None:
        print(f"otherside: {error}", file=sys.stderr)
        return 1
    bridge = None
    try:
        wifi = WifiControlClient(link, open_channel=False)
        bridge, error = start_bridge(link, wifi, args.tap, args.tap_netns, timeout=args.connect_timeout)
        if bridge is None:
            print(f"otherside: {error}", file=sys.stderr)
            return 1
        say(f"bridge up: {args.tap} has the station's MAC {':'.join(f'{b:02x}' for b in wifi.hw_address)}")
        if args.ssid:
            mode = security if security is not None else wifi.security_of(args.ssid, args.passphrase)
            try:
                check_credentials(args.ssid, args.passphrase, mode)
            except ValueError as err:
                print(f"otherside: {err}", file=sys.stderr)
                return 2
            answer = wifi.connect(args.ssid, args.passphrase, mode)
            say(f"connect {args.ssid}: {answer.status.name if answer else 'no answer'}")
            if answer is None or answer.status != WifiStatus.Ok:
                return 1
        seen = 0
        while link.status == IntercomStatus.Ok and link.connected:
            link.wait_status((IntercomStatus.ErrorSync, IntercomStatus.ErrorFraming, IntercomStatus.ErrorTimeout), 0.5)
            reports = wifi.reports[seen:]
            seen += len(reports)
            for report in reports:
                say(f"link report: {report.backend_info}")
        say(f"link ended, status {link.status.name}; {bridge.stats}")
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        if bridge is not None:
            say(f"bridge down: {bridge.stats}")
            bridge.stop()
        link.close()
