// The device's setup codes from its providers: vendor and product ids from the device-instance
// provider, discriminator and passcode from the commissionable-data provider. Stack thread (or
// stack lock held).
#pragma once
#include <cstdint>

#include "chip/core/span.h"
#include "chip/setup_payload/setup_payload.h"

namespace chip {

// Rendezvous bits of the payload (RendezvousInformationFlag values, or-ed).
using RendezvousInformationFlags = uint8_t;

CHIP_ERROR GetSetupPayload(SetupPayload& payload, RendezvousInformationFlags rendezvousFlags);
// The QR text ("MT:..."), terminated; aQRCode is shortened to it.
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags rendezvousFlags);
// The manual code's digits, terminated; aManualPairingCode is shortened to them.
CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode,
                                RendezvousInformationFlags rendezvousFlags);

}  // namespace chip
