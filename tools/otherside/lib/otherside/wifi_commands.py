"""The front-ends' `wifi` command: scan, connect, disconnect and status on the WifiControl channel."""

from .usage import UsageError
from .wifi import (
    WifiBackendState,
    WifiStatus,
    check_credentials,
    format_mac,
    parse_security_mode,
)

USAGE = "scan | connect SSID [PASSPHRASE [SECURITY]] | disconnect | status"


def format_scan(response):
    if response.status != WifiStatus.Ok:
        return f"scan failed: {response.status.name}"
    lines = [f"{len(response.scan_results)} networks"]
    if response.scan_results:
        width = max(len(r.ssid) for r in response.scan_results)
        # The processor reports a scanned network's signal as the magnitude of its dBm value.
        lines.append(f"  {'SSID':<{width}}  {'SECURITY':<14}  RSSI (-dBm)")
        for r in sorted(response.scan_results, key=lambda r: r.rssi):
            lines.append(f"  {r.ssid:<{width}}  {r.security.name:<14}  {r.rssi}")
    return "\n".join(lines)


def run(client, bridge, args):
    """Runs `wifi ARGS` and returns the text to print; UsageError/ValueError for bad arguments."""
    if not args:
        raise UsageError("which wifi command?")
    command, rest = args[0], args[1:]
    if command == "scan":
        response = client.scan()
        return "scan: no answer" if response is None else format_scan(response)
    if command == "connect":
        if not 1 <= len(rest) <= 3:
            raise UsageError("connect takes SSID, an optional passphrase and security mode")
        ssid = rest[0]
        passphrase = rest[1] if len(rest) > 1 else ""
        security = parse_security_mode(rest[2]) if len(rest) > 2 else client.security_of(ssid, passphrase)
        check_credentials(ssid, passphrase, security)
        response = client.connect(ssid, passphrase, security)
        if response is None:
            return f"connect {ssid}: no answer"
        return f"connect {ssid} ({security.name}): {response.status.name}"
    if command == "disconnect":
        response = client.disconnect()
        return "disconnect: no answer" if response is None else f"disconnect: {response.status.name}"
    if command == "status":
        return status_text(client, bridge)
    raise UsageError(f"unknown wifi command {command!r}")


def status_text(client, bridge):
    if client.hw_address is None:
        client.init()
    mac = format_mac(client.hw_address) if client.hw_address else "unknown"
    state = client.state.name if client.state is not None else WifiBackendState.Disconnected.name + " (assumed)"
    lines = [f"station {mac}, {state}"]
    if client.reports:
        lines.append(f"last link report: {client.reports[-1]}")
    if client.malformed:
        lines.append(f"malformed WifiControl frames: {len(client.malformed)}")
    lines.append(f"bridge: {bridge.tap.name}, {bridge.stats}" if bridge else "bridge: none (console --tap NAME)")
    return "\n".join(lines)
