// General Diagnostics: interfaces, reboots and up time from the diagnostic provider; its commands.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/app/clusters/cluster_util.h"
#include "chip/app/events.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "chip/platform/providers.h"
#include "chip/transport/session_manager.h"

namespace chip::app::Clusters {

using namespace Internal;
using TLV::ContextTag;

namespace {

// Reports the device's interfaces, reboot count and up time, and answers the cluster's two
// commands. Reads ask the diagnostic provider first; reboot count and up time fall back to another
// source when it fails, and the interface list becomes empty. Commands arrive through a free
// dispatch function instead of the access object, and the two share no state.
constexpr uint16_t kGeneralDiagnosticsRevision = 2;

CHIP_ERROR EncodeNetworkInterface(TLV::TLVWriter& w, TLV::Tag t,
                                  const DeviceLayer::NetworkInterface& n) {
    TLV::TLVType st, arr;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    // The length is limited to sizeof(n.name) - 1, so the search for the terminator stops there
    // even if the name has none.
    ReturnErrorOnFailure(w.PutString(ContextTag(0), n.name, strnlen(n.name, sizeof(n.name) - 1)));
    ReturnErrorOnFailure(w.Put(ContextTag(1), n.isOperational));
    // Fields 2 and 3 are written as null, not left out, so the structure carries each tag from 0
    // to 7.
    ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
    ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
    ReturnErrorOnFailure(
        w.Put(ContextTag(4), ByteSpan(n.hardwareAddress, n.hardwareAddressLength)));
    // arr can serve both address arrays because the first is closed before the second opens. The
    // structure stays open around them and needs its own variable, st.
    ReturnErrorOnFailure(w.StartContainer(ContextTag(5), TLV::kTLVType_Array, arr));
    // The second bound caps a count larger than the four entries written here: a count of 6 gives
    // four addresses. The IPv6 loop does the same with eight entries of 16 bytes.
    for (uint8_t i = 0; i < n.ipv4AddressCount && i < 4; ++i)
        ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), ByteSpan(n.ipv4Addresses[i], 4)));
    ReturnErrorOnFailure(w.EndContainer(arr));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(6), TLV::kTLVType_Array, arr));
    for (uint8_t i = 0; i < n.ipv6AddressCount && i < 8; ++i)
        ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), ByteSpan(n.ipv6Addresses[i], 16)));
    ReturnErrorOnFailure(w.EndContainer(arr));
    ReturnErrorOnFailure(w.Put(ContextTag(7), n.type));
    return w.EndContainer(st);
}

class GeneralDiagnosticsAttrAccess : public AttributeAccessInterface {
  public:
    GeneralDiagnosticsAttrAccess()
        : AttributeAccessInterface(kInvalidEndpointId, Ids::kGeneralDiagnostics) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        auto& diag = DeviceLayer::GetDiagnosticDataProvider();
        switch (path.attribute) {
            case 0x0000: {
                DeviceLayer::NetworkInterface* list = nullptr;
                // The pointer is reset on failure so that whatever the provider left in it is not
                // walked; the reader then gets an empty list.
                if (diag.GetNetworkInterfaces(&list) != CHIP_NO_ERROR)
                    list = nullptr;
                // The result is kept instead of returned at once, so the list is released when
                // encoding fails too. The release has to wait until here because the encoder reads
                // the provider's nodes directly.
                const CHIP_ERROR err = enc.EncodeList([list](auto& le) -> CHIP_ERROR {
                    for (const DeviceLayer::NetworkInterface* n = list; n != nullptr; n = n->next)
                        ReturnErrorOnFailure(le.EncodeItem([n](TLV::TLVWriter& w, TLV::Tag t) {
                            return EncodeNetworkInterface(w, t, *n);
                        }));
                    return CHIP_NO_ERROR;
                });
                diag.ReleaseNetworkInterfaces(list);
                return err;
            }
            case 0x0001: {
                uint16_t count = 0;
                if (diag.GetRebootCount(count) != CHIP_NO_ERROR) {
                    uint32_t c32 = 0;
                    (void)DeviceLayer::ConfigurationMgr().GetRebootCount(c32);
                    // Clamps to 16 bits instead of letting the cast wrap: 70000 is reported as
                    // 65535, not as 4464.
                    count = static_cast<uint16_t>(c32 > 0xFFFF ? 0xFFFF : c32);
                }
                return enc.Encode(uint64_t{count});
            }
            case 0x0002: {
                // In seconds. The fallback divides milliseconds and drops the remainder, so 125999
                // ms becomes 125.
                uint64_t up = 0;
                // A provider without its own figure: the time since the stack's clock began.
                if (diag.GetUpTime(up) != CHIP_NO_ERROR)
                    up = System::Clock::SystemClock().GetMonotonicMilliseconds64().count() / 1000;
                return enc.Encode(up);
            }
            // Agrees with the command below, which refuses each well-formed test event trigger.
            case 0x0008:
                return enc.Encode(false);
            case Globals::kFeatureMap:
                return enc.Encode(uint64_t{0});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kGeneralDiagnosticsRevision});
            default:
                return CHIP_NO_ERROR;
        }
    }
};

}  // namespace

// kHandled means an answer was added, even an error status. kFailed adds none and leaves the reply
// to the caller, with tlvError saying why the fields did not decode.
CommandDispatch DispatchGeneralDiagnosticsCommand(CommandHandler* h,
                                                  const ConcreteCommandPath& path,
                                                  TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    if (path.command == 0x00) {  // TestEventTrigger: no triggers are enabled on this device
        uint32_t seen = 0;
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            // The mask keeps the shift count below 32, since a larger one is undefined for a
            // 32-bit value.
            seen |= 1u << (tag & 31);
            return CHIP_NO_ERROR;
        });
        // A missing field also ends in kFailed, but with tlvError still at CHIP_NO_ERROR, so the
        // caller has to go by the returned value. Presence alone is checked; the field values are
        // not read.
        if (tlvError != CHIP_NO_ERROR || (seen & 0x3) != 0x3)
            return CommandDispatch::kFailed;
        (void)h->AddStatus(path, Status::ConstraintError);
        return CommandDispatch::kHandled;
    }
    if (path.command == 0x01) {  // TimeSnapshot
        // The command needs no fields, but the walk still rejects a payload that is not a
        // well-formed structure.
        tlvError = ForEachField(fields, [](uint32_t) { return CHIP_NO_ERROR; });
        if (tlvError != CHIP_NO_ERROR)
            return CommandDispatch::kFailed;
        // Sent in milliseconds, unlike the up time attribute, which is in seconds.
        const uint64_t ms = System::Clock::SystemClock().GetMonotonicMilliseconds64().count();
        System::Clock::Milliseconds64 real{0};
        // The wall clock may not be available; field 1 is then null, so that the initial 0 is not
        // mistaken for a real time.
        const bool haveReal =
            System::Clock::SystemClock().GetClock_RealTimeMS(real) == CHIP_NO_ERROR;
        (void)AddFieldsResponse(h, path, 0x02, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
            ReturnErrorOnFailure(w.Put(ContextTag(0), ms));
            if (haveReal)
                return w.Put(ContextTag(1), static_cast<uint64_t>(real.count()));
            return w.PutNull(ContextTag(1));
        });
        return CommandDispatch::kHandled;
    }
    return CommandDispatch::kUnknownCommand;
}

namespace Internal {

// Built on first use and kept for the life of the program, so the registered reference does not
// dangle.
AttributeAccessInterface& GeneralDiagnosticsAccess() {
    static GeneralDiagnosticsAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
