/*
 * Gathers the device's pairing data from the platform providers into one payload, checks it and
 * renders it as QR text or as manual digits. Both renderers go through GetSetupPayload, so a
 * missing provider or an invalid value stops them before any text is made.
 */
#include "chip/app/onboarding_codes.h"

#include "chip/platform/providers.h"

namespace chip {

CHIP_ERROR GetSetupPayload(SetupPayload& payload, RendezvousInformationFlags rendezvousFlags) {
    auto* commissionable = DeviceLayer::GetCommissionableDataProvider();
    auto* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(commissionable != nullptr && instance != nullptr,
                        CHIP_ERROR_INCORRECT_STATE);
    // Reset so that nothing from the caller's old payload survives; fields not read below keep
    // their defaults.
    payload = SetupPayload();
    payload.rendezvousInformation = rendezvousFlags;
    ReturnErrorOnFailure(commissionable->GetSetupPasscode(payload.setUpPINCode));
    ReturnErrorOnFailure(commissionable->GetSetupDiscriminator(payload.discriminator));
    ReturnErrorOnFailure(instance->GetVendorId(payload.vendorID));
    ReturnErrorOnFailure(instance->GetProductId(payload.productID));
    // Validity is judged once all fields are in. payload stays filled on failure, so go by the
    // returned error.
    return payload.IsValid() ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags rendezvousFlags) {
    SetupPayload payload;
    ReturnErrorOnFailure(GetSetupPayload(payload, rendezvousFlags));
    return QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(aQRCode);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode,
                                RendezvousInformationFlags rendezvousFlags) {
    SetupPayload payload;
    ReturnErrorOnFailure(GetSetupPayload(payload, rendezvousFlags));
    return ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(
        aManualPairingCode);
}

}  // namespace chip
