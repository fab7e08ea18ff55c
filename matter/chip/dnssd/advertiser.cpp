/*
 * Turns advertising parameters into a ServiceRecord: instance name, service type, port, subtypes
 * and TXT entries. Small helpers append one formatted text each and report false when it does not
 * fit. The two Make functions reset the record, chain the helpers with && so that the first
 * failure stops the rest, and turn that failure into INVALID_ARGUMENT. The record is then only
 * partly filled and must not be published.
 */
#include "chip/dnssd/advertiser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace chip::Dnssd {

namespace {

bool AddTxt(ServiceRecord& r, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool AddTxt(ServiceRecord& r, const char* format, ...) {
    if (r.txtCount == ServiceRecord::kMaxTxtEntries)
        return false;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(r.txt[r.txtCount], sizeof(r.txt[0]), format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator, so a 64-byte slot takes 63
    // characters and a text of 64 is refused. The count is not raised then, and the cut text stays
    // outside the record.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(r.txt[0]))
        return false;
    ++r.txtCount;
    return true;
}

bool AddSubtype(ServiceRecord& r, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool AddSubtype(ServiceRecord& r, const char* format, ...) {
    if (r.subtypeCount == ServiceRecord::kMaxSubtypes)
        return false;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(r.subtypes[r.subtypeCount], sizeof(r.subtypes[0]), format, args);
    va_end(args);
    // A 20-byte slot holds 19 characters; the longest subtype made here, "_I" with 16 hex digits,
    // needs 18.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(r.subtypes[0]))
        return false;
    ++r.subtypeCount;
    return true;
}

bool AddMrpTxt(ServiceRecord& r, const std::optional<uint32_t>& idle,
               const std::optional<uint32_t>& active) {
    // One hour is the most a node may announce.
    constexpr uint32_t kMaxInterval = 3600000;
    // An absent interval adds no entry and is no error; one above the limit fails the whole
    // record.
    if (idle && (*idle > kMaxInterval || !AddTxt(r, "SII=%u", static_cast<unsigned>(*idle))))
        return false;
    if (active && (*active > kMaxInterval || !AddTxt(r, "SAI=%u", static_cast<unsigned>(*active))))
        return false;
    return true;
}

}  // namespace

CHIP_ERROR MakeCommissionableRecord(const CommissionAdvertisingParameters& params,
                                    uint64_t instanceName, ServiceRecord& out) {
    // Both checks come before out is reset, so these errors leave the caller's record as it was.
    VerifyOrReturnError(params.longDiscriminator <= 0xFFF, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(params.commissioningMode == 1 || params.commissioningMode == 2,
                        CHIP_ERROR_INVALID_ARGUMENT);
    out = ServiceRecord();
    snprintf(out.instance, sizeof(out.instance), "%016llX",
             static_cast<unsigned long long>(instanceName));
    out.type = "_matterc";
    out.proto = "_udp";
    out.port = params.port;
    const unsigned d = params.longDiscriminator;
    // The short discriminator is the upper 4 of the 12 bits: 3840 (0xF00) gives _L3840 and _S15.
    // With the optional _T, the five subtypes fill kMaxSubtypes exactly, so another one needs a
    // larger array.
    bool ok = AddSubtype(out, "_L%u", d) && AddSubtype(out, "_S%u", d >> 8) &&
              AddSubtype(out, "_V%u", params.vendorId) && AddSubtype(out, "_CM");
    if (params.deviceType)
        ok = ok && AddSubtype(out, "_T%u", static_cast<unsigned>(*params.deviceType));
    ok = ok && AddTxt(out, "D=%u", d) &&
         AddTxt(out, "VP=%u+%u", params.vendorId, params.productId) &&
         AddTxt(out, "CM=%u", params.commissioningMode);
    if (params.deviceType)
        ok = ok && AddTxt(out, "DT=%u", static_cast<unsigned>(*params.deviceType));
    // An empty name counts as none. The limit is in bytes, not characters, and a longer name fails
    // the record instead of being cut.
    if (params.deviceName != nullptr && params.deviceName[0] != '\0')
        ok = ok && strlen(params.deviceName) <= 32 && AddTxt(out, "DN=%s", params.deviceName);
    ok = ok && AddMrpTxt(out, params.sessionIdleIntervalMs, params.sessionActiveIntervalMs);
    if (params.pairingHint)
        ok = ok && AddTxt(out, "PH=%u", *params.pairingHint);
    // "PI=" takes 3 of the 63 characters, which leaves 60 for the instruction.
    if (params.pairingInstruction != nullptr && params.pairingInstruction[0] != '\0')
        ok = ok && AddTxt(out, "PI=%s", params.pairingInstruction);
    return ok ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR MakeOperationalRecord(const OperationalAdvertisingParameters& params,
                                 ServiceRecord& out) {
    out = ServiceRecord();
    const auto fabric = static_cast<unsigned long long>(params.compressedFabricId);
    snprintf(out.instance, sizeof(out.instance), "%016llX-%016llX", fabric,
             static_cast<unsigned long long>(params.nodeId));
    out.type = "_matter";
    out.proto = "_tcp";
    out.port = params.port;
    // Without either interval the record has no TXT entries at all, which is valid.
    const bool ok = AddSubtype(out, "_I%016llX", fabric) &&
                    AddMrpTxt(out, params.sessionIdleIntervalMs, params.sessionActiveIntervalMs);
    return ok ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

}  // namespace chip::Dnssd
