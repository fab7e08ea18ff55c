"""Provisioning for the proof, as a factory station does it on a fresh device: the otherside's
`provision-matter` records (setup data, attestation with the key wrapped, device information, the
chip-made key-encryption key) through the shell of a running pelorix-sim."""

import datetime

from otherside import IntercomStatus
from otherside.matter_provision import DeviceInfo, SetupData, ShellSession, load_credentials, provision, succeeded

DEVICE_INFO = DeviceInfo(
    vendor_id=0xFFF1, product_id=0x8000, vendor_name="Pelorix", product_name="ORNEL Pad",
    part_number="ORNEL-PAD-1", product_url="https://pelorix.example/ornel-pad", product_label="ORNEL Pad radio",
    serial_number="PX0000000001", manufacturing_date=datetime.date(2026, 11, 30))


def provision_device(sim, credentials, passcode, discriminator):
    """Writes every record through the shell of sim; fails the test on any refusal."""
    link = sim.attach()
    assert link.status == IntercomStatus.Ok, sim.output()[-3000:]
    shell = ShellSession(link, timeout=30.0)
    results = provision(shell.run, load_credentials(credentials), SetupData(passcode=passcode,
                                                                             discriminator=discriminator), DEVICE_INFO)
    assert succeeded(results), [(r.name, outcome) for r, outcome in results]
    shell.close()
