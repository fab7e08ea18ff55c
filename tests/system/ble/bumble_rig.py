"""bumble's documented "emulated device" set-up shared by the BLE system tests: a virtual
controller on a local link serves the host under test over an HCI transport (TCP here); a second
controller on the same link carries a bumble host that plays the phone (Just Works: no input, no
output, bonding)."""

import asyncio
import socket

from bumble.controller import Controller
from bumble.device import Device
from bumble.hci import Address
from bumble.link import LocalLink
from bumble.pairing import PairingConfig, PairingDelegate
from bumble.transport.common import AsyncPipeSink
from bumble.transport.tcp_server import open_tcp_server_transport_with_socket

PHONE = "F0:F1:F2:F3:F4:F5"


async def open_radio(keystore=None):
    """The transport to close at the end, its TCP port for the host under test, and the phone."""
    link = LocalLink()
    # With its protocol named, asyncio turns Nagle off on the accepted socket; otherwise each
    # HCI packet behind a small one waits for the host's delayed acknowledgement (some 40 ms).
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    transport = await open_tcp_server_transport_with_socket(listener)
    Controller("radio", host_source=transport.source, host_sink=transport.sink, link=link)
    transport.link = link  # for further centrals (add_phone)
    phone = await add_phone(link, "phone", PHONE, keystore)
    return transport, port, phone


async def add_phone(link, name, address, keystore=None):
    """One more central on the link: a controller of its own with a bumble host, powered on."""
    radio = Controller(f"{name}-radio", link=link)
    phone = Device.with_hci(name, Address(address), radio, AsyncPipeSink(radio))
    phone.radio = radio  # its controller (features, for instance)
    if keystore is not None:
        phone.keystore = keystore
    phone.pairing_config_factory = lambda connection: PairingConfig(
        sc=True, mitm=False, bonding=True, delegate=PairingDelegate())
    await phone.power_on()
    return phone


async def stop_program(process, timeout_s):
    """Asks the program under test to quit (killing it if it does not); its exit status."""
    if process.returncode is None:
        process.stdin.write(b"quit\n")
        await process.stdin.drain()
        try:
            await asyncio.wait_for(process.wait(), timeout_s)
        except asyncio.TimeoutError:
            process.kill()
            await process.wait()
    return process.returncode
