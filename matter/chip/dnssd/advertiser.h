// DNS-SD advertising of a Matter node: the commissionable service (_matterc._udp) while a
// commissioning window is open and one operational service (_matter._tcp) per fabric. The
// record contents are built here; a platform advertiser publishes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "chip/core/error.h"

namespace chip::Dnssd {

inline constexpr uint16_t kMatterPort = 5540;
// Service and host records live this long in caches (seconds).
inline constexpr uint32_t kRecordTtl = 120;

struct CommissionAdvertisingParameters {
    uint16_t port = kMatterPort;
    uint16_t longDiscriminator = 0;  // 12 bits
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::optional<uint32_t> deviceType;
    const char* deviceName = nullptr;  // up to 32 bytes; none leaves DN out
    uint8_t commissioningMode = 1;     // 1 basic window, 2 enhanced window
    std::optional<uint32_t> sessionIdleIntervalMs;
    std::optional<uint32_t> sessionActiveIntervalMs;
    std::optional<uint16_t> pairingHint;
    const char* pairingInstruction = nullptr;
};

struct OperationalAdvertisingParameters {
    uint16_t port = kMatterPort;
    uint64_t compressedFabricId = 0;
    uint64_t nodeId = 0;
    std::optional<uint32_t> sessionIdleIntervalMs;
    std::optional<uint32_t> sessionActiveIntervalMs;
};

// One service instance as it goes on the wire: <instance>.<type>.<proto>.local, its subtypes
// (<subtype>._sub.<type>.<proto>.local) and its TXT entries ("KEY=value").
struct ServiceRecord {
    static constexpr size_t kMaxLabel = 63;
    static constexpr size_t kMaxSubtypes = 5;
    static constexpr size_t kMaxTxtEntries = 10;

    char instance[kMaxLabel + 1] = {};
    const char* type = nullptr;   // "_matterc" or "_matter"
    const char* proto = nullptr;  // "_udp" or "_tcp"
    uint16_t port = 0;
    char subtypes[kMaxSubtypes][20] = {};
    size_t subtypeCount = 0;
    char txt[kMaxTxtEntries][kMaxLabel + 1] = {};
    size_t txtCount = 0;
};

// Commissionable record under a 64-bit random instance name (16 upper-case hex digits).
// INVALID_ARGUMENT for a discriminator above 12 bits, a mode other than 1 or 2, or texts that
// do not fit a TXT entry.
CHIP_ERROR MakeCommissionableRecord(const CommissionAdvertisingParameters& params,
                                    uint64_t instanceName, ServiceRecord& out);
// Operational record <compressed fabric id>-<node id> with its _I<compressed fabric id> subtype.
CHIP_ERROR MakeOperationalRecord(const OperationalAdvertisingParameters& params,
                                 ServiceRecord& out);

class ServiceAdvertiser {
  public:
    virtual ~ServiceAdvertiser() = default;
    // Starts an update: every service this advertiser published is withdrawn unless advertised
    // again before FinalizeServiceUpdate.
    virtual CHIP_ERROR RemoveServices() = 0;
    virtual CHIP_ERROR Advertise(const CommissionAdvertisingParameters& params) = 0;
    virtual CHIP_ERROR Advertise(const OperationalAdvertisingParameters& params) = 0;
    // The set of services is complete: withdraw the rest and tell the network.
    virtual CHIP_ERROR FinalizeServiceUpdate() = 0;
};

}  // namespace chip::Dnssd
