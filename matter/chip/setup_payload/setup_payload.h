// Onboarding payloads: the QR code text ("MT:" + base-38) and the manual pairing code
// (decimal with a Verhoeff check digit). No heap: the caller's buffer receives the text.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip {

enum class CommissioningFlow : uint8_t { kStandard = 0, kUserActionRequired = 1, kCustom = 2 };

// Discovery capabilities (the QR code's rendezvous bitmask).
enum RendezvousInformationFlag : uint8_t {
    kRendezvousSoftAP = 0x01,
    kRendezvousBLE = 0x02,
    kRendezvousOnNetwork = 0x04,
};

struct SetupPayload {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    uint8_t rendezvousInformation = kRendezvousOnNetwork;
    uint16_t discriminator = 0;  // 12 bits; the manual code carries its top 4
    uint32_t setUpPINCode = 0;

    // Passcode 1..99999998 and not one of the trivial ones; discriminator 12 bits.
    bool IsValid() const;
    static bool IsValidSetupPIN(uint32_t pin);
};

inline constexpr size_t kQRCodeMaxLength = 3 + 19;  // "MT:" and 11 bytes in base-38
inline constexpr size_t kManualCodeMaxLength = 21;

class QRCodeSetupPayloadGenerator {
  public:
    explicit QRCodeSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}
    // Writes the NUL-terminated text and shortens out to it (terminator excluded).
    CHIP_ERROR payloadBase38Representation(MutableCharSpan& out) const;

  private:
    SetupPayload mPayload;
};

class ManualSetupPayloadGenerator {
  public:
    explicit ManualSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}
    // 11 digits, or 21 with vendor and product ids for a non-standard commissioning flow.
    CHIP_ERROR payloadDecimalStringRepresentation(MutableCharSpan& out) const;

  private:
    SetupPayload mPayload;
};

// Base-38 text of bytes (3 bytes -> 5 characters, 2 -> 4, 1 -> 2).
CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out);
char VerhoeffComputeCheckChar(const char* digits, size_t len);

}  // namespace chip
