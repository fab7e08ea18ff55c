"""The front-ends' `matter` command: the firmware's Matter device on the Matter channel."""

from pathlib import Path

from .matter import MatterFrameType, MatterStartupMode
from .usage import UsageError

USAGE = "init [CD_FILE [HW_NUMBER [HW_TEXT]]] | commission | on | off | startup <off|on|toggle|last> | reset | status"

PAIRING_CODES_TIMEOUT_S = 10.0


def run(client, args):
    """Runs `matter ARGS` and returns the text to print; UsageError/ValueError for bad arguments."""
    if not args:
        raise UsageError("which matter command?")
    command, rest = args[0], args[1:]
    if command == "init":
        if len(rest) > 3:
            raise UsageError("init takes a declaration file, a hardware number and a text")
        cd = Path(rest[0]).read_bytes() if rest else b""
        number = int(rest[1], 0) if len(rest) > 1 else 1
        text = rest[2] if len(rest) > 2 else str(number)
        ok = client.init(number, text, cd)
        return f"matter: Initialization ({len(cd)}-byte declaration, hardware {number} {text!r})" + (
            "" if ok else " not sent")
    if command == "commission":
        after = len(client.events)
        if not client.commission():
            return "matter: Commission not sent"
        event = client.wait_event(MatterFrameType.PairingCodes, PAIRING_CODES_TIMEOUT_S, after)
        return "matter: no PairingCodes" if event is None else f"matter: {event}"
    if command in ("on", "off") and not rest:
        ok = client.set_switch(command == "on")
        return f"matter: SwitchState {command.capitalize()}" + ("" if ok else " not sent")
    if command == "startup" and len(rest) == 1:
        try:
            mode = MatterStartupMode[rest[0].capitalize()]
        except KeyError:
            raise UsageError(f"unknown start-up mode {rest[0]!r}") from None
        ok = client.set_startup_mode(mode)
        return f"matter: start-up mode {mode.name}" + ("" if ok else " not sent")
    if command == "reset" and not rest:
        return "matter: Reset" + ("" if client.reset() else " not sent")
    if command == "status" and not rest:
        return status_text(client)
    raise UsageError(f"unknown matter command {' '.join(args)!r}")


def status_text(client):
    def name(value):
        return "unknown" if value is None else getattr(value, "name", str(value))

    lines = [
        f"backend ready: {client.backend_ready} times, switch {name(client.switch_state)}, "
        f"commissioning {name(client.commission_status)}, fabrics {name(client.fabric_count)}"
    ]
    if client.pairing_codes is not None:
        success, qr, manual = client.pairing_codes
        lines.append(f"pairing codes{'' if success else ' (failed)'}: QR {qr}, manual {manual}")
    if client.malformed:
        lines.append(f"malformed Matter frames: {len(client.malformed)}")
    return "\n".join(lines)
