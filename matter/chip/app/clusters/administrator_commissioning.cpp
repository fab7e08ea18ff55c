// Administrator Commissioning: the window's state and the commands that open and close it.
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

// Reports the commissioning window's state and carries out the commands that open or revoke it.
// Both halves work on the CommissioningWindowManager owned by Server and keep no state of their
// own: the dispatcher changes the window, and later reads show the result. Opening a window also
// depends on the fail-safe context, and on the fabric table for the opener's vendor ID.
class AdminCommissioningAttrAccess : public AttributeAccessInterface {
  public:
    AdminCommissioningAttrAccess()
        : AttributeAccessInterface(0, Ids::kAdministratorCommissioning) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        auto& w = Server::GetInstance().GetCommissioningWindowManager();
        switch (path.attribute) {
            case 0x0000:
                return enc.Encode(
                    uint64_t{static_cast<uint8_t>(w.CommissioningWindowStatusForCluster())});
            case 0x0001:
                // No opener fabric is reported as null, not as index 0. The vendor ID below tests
                // the fabric index as well, so the two attributes are null together.
                if (w.GetOpenerFabricIndex() == kUndefinedFabricIndex)
                    return enc.EncodeNull();
                return enc.Encode(uint64_t{w.GetOpenerFabricIndex()});
            case 0x0002:
                if (w.GetOpenerFabricIndex() == kUndefinedFabricIndex)
                    return enc.EncodeNull();
                return enc.Encode(uint64_t{w.GetOpenerVendorId()});
            default:
                return CHIP_NO_ERROR;
        }
    }
};

}  // namespace

// Returns kFailed for malformed or incomplete fields, with tlvError set only when the TLV itself
// was bad. kHandled means a status has been added to h, including refusals, and kUnknownCommand
// means nothing was answered.
CommandDispatch DispatchAdministratorCommissioningCommand(CommandHandler* h,
                                                          const ConcreteCommandPath& path,
                                                          TLV::TLVReader& fields,
                                                          CHIP_ERROR& tlvError) {
    constexpr uint8_t kBusy = 2, kPakeParameterError = 3, kWindowNotOpen = 4;
    Server& server = Server::GetInstance();
    auto& window = server.GetCommissioningWindowManager();
    if (path.command == 0x00) {
        uint16_t timeout = 0, discriminator = 0;
        uint32_t iterations = 0;
        // These spans do not own their bytes, so they are valid only while the request's buffer
        // is.
        ByteSpan verifier, salt;
        uint32_t seen = 0;
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            seen |= 1u << (tag & 31);
            switch (tag) {
                case 0:
                    return fields.Get(timeout);
                case 1:
                    return fields.Get(verifier);
                case 2:
                    return fields.Get(discriminator);
                case 3:
                    return fields.Get(iterations);
                case 4:
                    return fields.Get(salt);
                default:
                    return CHIP_NO_ERROR;
            }
        });
        // All five fields, bits 0 to 4, are required. Leaving out the salt gives 0x0F, which fails
        // even though tlvError is still CHIP_NO_ERROR.
        if (tlvError != CHIP_NO_ERROR || (seen & 0x1F) != 0x1F)
            return CommandDispatch::kFailed;
        // Busy is tested before the values are looked at, so a request with bad parameters still
        // gets kBusy while a window is open or the fail-safe is armed.
        if (window.IsCommissioningWindowOpen() || server.GetFailSafeContext().IsFailSafeArmed()) {
            (void)h->AddClusterSpecificFailure(path, kBusy);
            return CommandDispatch::kHandled;
        }
        // The discriminator has 12 bits, so 0xFFF (4095) is accepted and 0x1000 is not.
        if (timeout < CommissioningWindowManager::kMinCommissioningTimeout.count() ||
            timeout > CommissioningWindowManager::kMaxCommissioningTimeout.count() ||
            discriminator > 0xFFF) {
            (void)h->AddStatus(path, Status::InvalidCommand);
            return CommandDispatch::kHandled;
        }
        Spake2pVerifier v;
        // The order matters: Deserialize runs last, only once the verifier has exactly the
        // serialized length, and it fills v for the open call below.
        if (iterations < Crypto::kSpake2p_Min_PBKDF_Iterations ||
            iterations > Crypto::kSpake2p_Max_PBKDF_Iterations ||
            salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length ||
            salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length ||
            verifier.size() != Crypto::kSpake2p_VerifierSerialized_Length ||
            v.Deserialize(verifier) != CHIP_NO_ERROR) {
            (void)h->AddClusterSpecificFailure(path, kPakeParameterError);
            return CommandDispatch::kHandled;
        }
        // The accessing fabric may not be in the table, in which case the opener's vendor ID is
        // passed as 0.
        const FabricInfo* f =
            server.GetFabricTable().FindFabricWithIndex(h->GetAccessingFabricIndex());
        const CHIP_ERROR err = window.OpenEnhancedCommissioningWindow(
            System::Clock::Seconds16(timeout), discriminator, v, iterations, salt,
            h->GetAccessingFabricIndex(), f != nullptr ? f->GetVendorId() : 0);
        (void)h->AddStatus(path, err == CHIP_NO_ERROR ? Status::Success : Status::Failure);
        return CommandDispatch::kHandled;
    }
    if (path.command == 0x02) {
        // The command uses no fields, but walking them still catches malformed TLV.
        tlvError = ForEachField(fields, [](uint32_t) { return CHIP_NO_ERROR; });
        if (tlvError != CHIP_NO_ERROR)
            return CommandDispatch::kFailed;
        // Revoking needs an open window; an armed fail-safe alone is not enough and gets
        // kWindowNotOpen.
        if (!window.IsCommissioningWindowOpen()) {
            (void)h->AddClusterSpecificFailure(path, kWindowNotOpen);
            return CommandDispatch::kHandled;
        }
        window.CloseCommissioningWindow();
        // Closing the window does not by itself end a commissioning already under way, so an armed
        // fail-safe is expired at once instead of being left to run out.
        if (server.GetFailSafeContext().IsFailSafeArmed())
            server.GetFailSafeContext().ForceFailSafeTimerExpiry();
        (void)h->AddStatus(path, Status::Success);
        return CommandDispatch::kHandled;
    }
    return CommandDispatch::kUnknownCommand;
}

namespace Internal {

// One handler for the whole program, created on first use; it holds no data, so sharing it is no
// concern.
AttributeAccessInterface& AdministratorCommissioningAccess() {
    static AdminCommissioningAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
