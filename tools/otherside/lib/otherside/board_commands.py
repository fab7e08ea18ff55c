"""What both front-ends (`otherside monitor` and `otherside console`'s command mode) offer: the
board commands (the light on the StatusLights channel, the inputs through pelorix-sim's control
socket) and frames shown as text."""

import os
import shlex

from . import ble as ble_channel
from .ble import BleClient
from .codec import IntercomChannelId
from .control import Control, ControlError
from .crypto_backup import CryptoBackupClient, CryptoBackupError
from .input import decode_input_event
from .sl_info import SlInfoClient
from .status_lights import StatusLightsClient, parse_color, parse_preset
from .tls_crypto import TlsCryptoClient
from .usage import UsageError
from . import matter_commands, wifi_commands
from .matter import MatterClient, decode_event as decode_matter_event
from .wifi import WifiControlClient, decode_response

PREVIEW_BYTES = 32


def control_path(args):
    """The control socket the user named (--control or $PELORIX_CONTROL), or None."""
    return getattr(args, "control", None) or os.environ.get("PELORIX_CONTROL")


def format_payload(payload):
    head = payload[:PREVIEW_BYTES]
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in head)
    more = f" (+{len(payload) - len(head)})" if len(payload) > len(head) else ""
    return f"{head.hex(' ')}{more} |{text}|"


def decode_frame(channel_id, payload):
    """A channel's payload as text, for channels whose format the console knows; else None."""
    if channel_id == IntercomChannelId.Input:
        try:
            return str(decode_input_event(payload))
        except ValueError:
            return None
    if channel_id == IntercomChannelId.Matter:
        try:
            return str(decode_matter_event(payload))
        except ValueError:
            return None
    if channel_id == IntercomChannelId.WifiControl:
        try:
            return str(decode_response(payload))
        except ValueError:
            return None
    if channel_id == IntercomChannelId.Ble:
        return ble_channel.describe_frame(payload)
    return None


class Commands:
    """The board commands. Each entry of TABLE is (usage, handler(commands, args) -> text). The
    monitor writes them with a leading "/" (its other lines are nothing); the console's command
    mode without one, beside its own commands."""

    def __init__(self, link, control_path=None, prefix="/", bridge=None):
        self.link = link
        # The caller's link declares StatusLights, WifiControl and Matter; this only sends on them.
        self.lights = StatusLightsClient(link, open_channel=False)
        self.tls = TlsCryptoClient(link, open_channel=False)
        self.backup = CryptoBackupClient(link, open_channel=False)
        self.sl_info = SlInfoClient(link, open_channel=False)
        self.wifi = WifiControlClient(link, open_channel=False)
        self.matter = MatterClient(link, open_channel=False)
        self.bridge = bridge
        self._ble = None
        self.prefix = prefix
        self._control_path = control_path
        self._control = None

    def control(self):
        if self._control_path is None:
            raise UsageError("no control socket: start with --control PATH (or set $PELORIX_CONTROL)")
        if self._control is None:
            self._control = Control(self._control_path)
        return self._control

    def ble(self):
        # Made on first use: from then on the Ble channel's frames go to the client.
        if self._ble is None:
            self._ble = BleClient(self.link, open_channel=False)
        return self._ble

    def close(self):
        if self._control is not None:
            self._control.close()
            self._control = None

    def handles(self, name):
        return name in self.TABLE

    def usage_lines(self, skip=()):
        return [f"{self.prefix}{name} {usage}".rstrip() for name, (usage, _) in sorted(self.TABLE.items())
                if name not in skip]

    def execute(self, line):
        """Runs one command line and returns the text to print."""
        text = line.strip().removeprefix(self.prefix) if self.prefix else line
        try:
            # Quotes keep an SSID with spaces in one word.
            words = shlex.split(text)
        except ValueError:
            words = text.split()
        if not words:
            return "commands: " + ", ".join(sorted(self.TABLE))
        name = f"{self.prefix}{words[0]}"
        entry = self.TABLE.get(words[0])
        if entry is None:
            return f"unknown command {name}; {self.prefix}help lists them"
        usage, handler = entry
        try:
            return handler(self, words[1:])
        except (UsageError, ValueError, IndexError) as err:
            return f"{name}: {err or 'bad arguments'}; usage: {name} {usage}"
        except (ControlError, OSError) as err:
            # A broken connection is made again by the next command.
            if not isinstance(err, ControlError):
                self.close()
            return f"{name}: control socket: {err}"

    def _help(self, args):
        return "\n".join(self.usage_lines())

    def _lights(self, args):
        if args[0] == "preset":
            preset = parse_preset(args[1])
            color = parse_color(args[2]) if len(args) > 2 else (0, 0, 0)
            ok = self.lights.run_preset(preset, color)
            return f"lights: {preset.name} {color}" + ("" if ok else " not sent")
        if args[0] == "brightness":
            percent = int(args[1])
            # Up to 255 on purpose: the firmware's refusal of values above 100 can be tried.
            if not 0 <= percent <= 255:
                raise ValueError("brightness is one byte")
            ok = self.lights.set_brightness(percent)
            return f"lights: brightness {percent}" + ("" if ok else " not sent")
        raise UsageError(f"unknown lights command {args[0]!r}")

    def _press(self, args):
        self.control().button(args[0], True)
        return f"pressed {args[0]}"

    def _release(self, args):
        self.control().button(args[0], False)
        return f"released {args[0]}"

    def _switch(self, args):
        self.control().switch(args[0])
        return f"switch at {args[0]}"

    def _turn(self, args):
        steps = int(args[0])
        self.control().encoder(steps)
        return f"encoder turned {steps:+d}"

    def _tls(self, args):
        key_id = int(args[1], 0)
        if args[0] == "cert":
            response = self.tls.get_certificate(key_id)
        elif args[0] == "sign":
            response = self.tls.sign(key_id, bytes.fromhex(args[2]))
        else:
            raise UsageError(f"unknown tls command {args[0]!r}")
        if response is None:
            return "tls: no response"
        if not response.ok:
            return f"tls: {args[0]} failed, status {response.status}"
        return f"tls: {len(response.payload)} bytes\n{response.payload.hex()}"

    def _backup(self, args):
        try:
            if args[0] == "read":
                area = self.backup.read_all()
                with open(args[1], "wb") as out:
                    out.write(area)
                return f"backup: {len(area)} bytes to {args[1]}"
            if args[0] == "write":
                with open(args[1], "rb") as src:
                    area = src.read()
                self.backup.write_area(area)
                return f"backup: {len(area)} bytes from {args[1]} written"
            if args[0] == "wipe":
                return "backup: key area wiped" if self.backup.wipe() else "backup: wipe refused"
        except CryptoBackupError as err:
            return f"backup: {err}"
        raise UsageError(f"unknown backup command {args[0]!r}")

    def _info(self, args):
        report = self.sl_info.wait_report(timeout=float(args[0]) if args else 5.0)
        if report is None:
            return "info: no complete report yet"
        return "\n".join(f"{p.key:<30}: {p.value}" for p in report)
    def _capture(self, args):
        if not args:
            state = self.control().capture()
        elif args == ["stop"]:
            state = self.control().capture(stop=True)
        elif len(args) == 1:
            # The simulator opens the file from its own working directory.
            state = self.control().capture(os.path.abspath(args[0]))
        else:
            raise UsageError("one file name, or stop")
        if state["active"]:
            return f"capture: writing {state['file']}, {state['records']} records"
        if state["file"]:
            seen = f" ({state['error_seen']})" if state.get("error_seen") else ""
            return f"capture: stopped, {state['records']} records in {state['file']}{seen}"
        return "capture: none"

    def _wifi(self, args):
        return wifi_commands.run(self.wifi, self.bridge, args)

    def _matter(self, args):
        return matter_commands.run(self.matter, args)

    def _ble_command(self, args):
        client = self.ble()
        what = args[0]
        if what == "init":
            if not client.init():
                return "ble: Init not answered"
            lines = ["ble: Init answered"]
            for index, values in enumerate(ble_channel.DEFAULT_VALUES):
                ok = client.init_service(index, values)
                lines.append(f"ble: {ble_channel.SERVICES[index][0]} " + ("ready" if ok else "refused"))
            return "\n".join(lines)
        if what == "enable":
            answer = client.enable()
            return "ble: Enable not answered" if answer is None else f"ble: enable result {int(answer[0])}, {answer[1].name}"
        if what == "disable":
            answer = client.disable()
            return "ble: Disable not answered" if answer is None else f"ble: disable result {int(answer)}"
        if what == "status":
            answer = client.get_status()
            if answer is None:
                return "ble: GetStatus not answered"
            status, address = answer
            return f"ble: {getattr(status, 'name', status)}" + (f", central {address}" if address else "")
        if what == "forget":
            answer = client.forget()
            return "ble: ForgetPairing not answered" if answer is None else f"ble: forget result {int(answer)}"
        if what == "set":
            service = ble_channel.parse_service(args[1])
            index = ble_channel.parse_characteristic(service, args[2])
            value = bytes.fromhex(args[3])
            ok = client.set(service, index, value)
            return f"ble: {ble_channel.char_name(service, index)} = {value.hex(' ')}" + ("" if ok else " not acknowledged")
        if what == "writes":
            return "\n".join(f"ble: {w}" for w in client.writes) or "ble: no writes from the central"
        raise UsageError(f"unknown ble command {what!r}")

    TABLE = {
        "capture": ("[FILE | stop]  link frames to a pcap file (tools/wireshark dissects it)", _capture),
        "help": ("", _help),
        "backup": ("read FILE | write FILE | wipe", _backup),
        "ble": ("init | enable | disable | status | set SERVICE CHAR HEX | forget | writes", _ble_command),
        "info": ("[wait seconds]", _info),
        "tls": ("cert ID | sign ID HEX", _tls),
        "matter": (matter_commands.USAGE, _matter),
        "lights": ("preset <off|static|fade|rainbow|blink|notification> [rrggbb] | brightness <0-100>", _lights),
        "press": ("<ok|back|start_pause>", _press),
        "release": ("<ok|back|start_pause>", _release),
        "switch": ("<busy|status|off|apps|settings>", _switch),
        "turn": ("<signed steps>", _turn),
        "wifi": (wifi_commands.USAGE, _wifi),
    }
