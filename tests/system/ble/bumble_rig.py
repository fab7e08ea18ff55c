"""bumble's documented "emulated device" set-up shared by the BLE system tests: a virtual
controller on a local link serves the host under test over an HCI transport (TCP here); a second
controller on the same link carries a bumble host that plays the phone (Just Works: no input, no
output, bonding)."""

import asyncio
import dataclasses
import socket

from bumble import hci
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
    radio = Controller("radio", host_source=transport.source, host_sink=transport.sink, link=link)
    _chip_like_phy_and_data_length(radio, link)
    transport.link = link  # for further centrals (add_phone)
    phone = await add_phone(link, "phone", PHONE, keystore)
    return transport, port, phone


async def add_phone(link, name, address, keystore=None):
    """One more central on the link: a controller of its own with a bumble host, powered on."""
    radio = Controller(f"{name}-radio", link=link)
    _chip_like_scan_responses(radio, link)
    phone = Device.with_hci(name, Address(address), radio, AsyncPipeSink(radio))
    phone.radio = radio  # its controller (features, for instance)
    if keystore is not None:
        phone.keystore = keystore
    phone.pairing_config_factory = lambda connection: PairingConfig(
        sc=True, mitm=False, bonding=True, delegate=PairingDelegate())
    await phone.power_on()
    return phone


def _chip_like_scan_responses(radio, link):
    """bumble's virtual controller answers a scan request with the advertising data again; a
    chip reports the advertiser's scan response data. The central's controller reports that."""
    send = radio.send_hci_packet
    legacy_scan_response = hci.HCI_LE_Advertising_Report_Event.EventType.SCAN_RSP
    scan_response_bit = hci.HCI_LE_Extended_Advertising_Report_Event.EventType.SCAN_RESPONSE

    def scan_response_of(address):
        for controller in link.controllers:
            advertiser = controller.le_legacy_advertiser
            if advertiser.enabled and advertiser.address == address:
                return bytes(advertiser.scan_response_data)
            for advertising_set in controller.advertising_sets.values():
                if advertising_set.enabled and advertising_set.address == address:
                    return bytes(advertising_set.scan_response_data)
        return None

    def send_hci_packet(packet):
        legacy = isinstance(packet, hci.HCI_LE_Advertising_Report_Event)
        if legacy or isinstance(packet, hci.HCI_LE_Extended_Advertising_Report_Event):
            reports = []
            for report in packet.reports:
                is_response = (report.event_type == legacy_scan_response if legacy
                               else report.event_type & scan_response_bit)
                data = scan_response_of(report.address) if is_response else None
                reports.append(report if data is None else dataclasses.replace(report, data=data))
            packet = type(packet)(reports)
        send(packet)

    radio.send_hci_packet = send_hci_packet


def _chip_like_phy_and_data_length(radio, link):
    """bumble's virtual controller has no LE Set PHY (no Command Status ever comes) and no LE
    Set Data Length. Here both complete as on a chip, as far as the central's controller supports
    them (LE 2M PHY, data length extension); a central whose controller has `confirms_phy` set
    False never completes a PHY update (as a peer that never answers the LL procedure)."""
    features = hci.LeFeatureMask

    def central_of(handle):
        connection = radio.find_connection_by_handle(handle)
        for controller in link.controllers if connection is not None else ():
            if controller is not radio and connection.peer_address in (
                    controller.random_address, controller.public_address):
                return controller
        return None

    def on_set_phy(command):
        radio.send_hci_packet(hci.HCI_Command_Status_Event(
            status=0, num_hci_command_packets=1, command_opcode=command.op_code))
        central = central_of(command.connection_handle)
        if central is None or not getattr(central, "confirms_phy", True):
            return None
        two_m = bool(central.le_features & features.LE_2M_PHY)
        radio.send_hci_packet(hci.HCI_LE_PHY_Update_Complete_Event(
            status=0, connection_handle=command.connection_handle,
            tx_phy=2 if two_m and command.tx_phys & 0x02 else 1,
            rx_phy=2 if two_m and command.rx_phys & 0x02 else 1))
        return None

    def on_set_data_length(command):
        central = central_of(command.connection_handle)
        if central is None or not central.le_features & features.LE_DATA_PACKET_LENGTH_EXTENSION:
            return hci.HCI_StatusAndConnectionHandleReturnParameters(
                status=hci.HCI_ErrorCode.UNSUPPORTED_REMOTE_FEATURE_ERROR,
                connection_handle=command.connection_handle)
        # The change follows the command's completion.
        asyncio.get_running_loop().call_soon(radio.send_hci_packet, hci.HCI_LE_Data_Length_Change_Event(
            connection_handle=command.connection_handle, max_tx_octets=min(command.tx_octets, 251),
            max_tx_time=min(command.tx_time, 2120), max_rx_octets=251, max_rx_time=2120))
        return hci.HCI_StatusAndConnectionHandleReturnParameters(
            status=0, connection_handle=command.connection_handle)

    radio.on_hci_le_set_phy_command = on_set_phy
    radio.on_hci_le_set_data_length_command = on_set_data_length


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
