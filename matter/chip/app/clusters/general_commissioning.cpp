// General Commissioning: the fail-safe, the regulatory configuration and CommissioningComplete.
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

// Takes a commissioner through setup on the root endpoint: it arms the fail-safe, stores the
// regulatory settings, and finally makes the new fabric permanent. One object serves both
// attribute reads and commands; it has no fields of its own, as the state lives in the server's
// fail-safe context, fabric table, window manager and the configuration manager.
// CommissioningComplete is refused unless ArmFailSafe came first. Malformed commands get a plain
// status, while refusals that depend on the commissioning state get a response structure with an
// error code.
constexpr uint16_t kFailSafeExpiryLengthSeconds = 60;
// In seconds, so 15 minutes; reported next to the expiry length in attribute 0x0001.
constexpr uint16_t kMaxCumulativeFailsafeSeconds = 900;

// These numbers go out as field 0 of each command response, so they are part of the protocol and
// must not be renumbered.
enum class CommissioningError : uint8_t {
    kOk = 0,
    kValueOutsideRange = 1,
    kInvalidAuthentication = 2,
    kNoFailSafe = 3,
    kBusyWithOtherAdmin = 4,
};

class GeneralCommissioningServer : public AttributeAccessInterface, public CommandHandlerInterface {
  public:
    GeneralCommissioningServer()
        : AttributeAccessInterface(0, Ids::kGeneralCommissioning),
          CommandHandlerInterface(0, Ids::kGeneralCommissioning) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        auto& cfg = DeviceLayer::ConfigurationMgr();
        switch (path.attribute) {
            case 0x0001:
                return enc.EncodeValue([](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                    TLV::TLVType st;
                    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                    ReturnErrorOnFailure(w.Put(ContextTag(0), kFailSafeExpiryLengthSeconds));
                    ReturnErrorOnFailure(w.Put(ContextTag(1), kMaxCumulativeFailsafeSeconds));
                    return w.EndContainer(st);
                });
            case 0x0002: {
                uint8_t v = 0;
                (void)cfg.GetRegulatoryLocation(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x0003: {
                uint8_t v = 0;
                (void)cfg.GetLocationCapability(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x0004:
                return enc.Encode(true);
            // Nothing is encoded for the other attributes. The breadcrumb is one of them: the
            // commands below write it as a stored attribute of the model.
            default:
                return CHIP_NO_ERROR;
        }
    }

    // True means the command was answered here, even if the answer was an error; false leaves an
    // unknown command to the caller. Each response id is the request id plus one, for example 0x02
    // is answered with 0x03.
    bool InvokeCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                       CommandHandler& h) override {
        switch (path.command) {
            case 0x00:
                ArmFailSafe(path, fields, h);
                return true;
            case 0x02:
                SetRegulatoryConfig(path, fields, h);
                return true;
            case 0x04:
                CommissioningComplete(path, h);
                return true;
            default:
                return false;
        }
    }

  private:
    // Field 1 is written even without a message, as an empty string, so the response keeps the
    // same two fields in success and failure.
    static void Respond(CommandHandler& h, const ConcreteCommandPath& path, CommandId id,
                        CommissioningError code, const char* text = "") {
        (void)AddFieldsResponse(&h, path, id, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
            ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(code)));
            return w.PutString(ContextTag(1), text);
        });
    }

    static void ArmFailSafe(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                            CommandHandler& h) {
        uint16_t expiry = 0;
        uint64_t breadcrumb = 0;
        uint32_t seen = 0;
        const CHIP_ERROR err = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            // One bit for each tag met, since a value of 0 alone could not tell a field that was
            // sent as 0 from one that was left out.
            seen |= 1u << tag;
            return tag == 0   ? fields.Get(expiry)
                   : tag == 1 ? fields.Get(breadcrumb)
                              : CHIP_NO_ERROR;
        });
        // Both fields are required. If just the expiry arrives, seen is 0x1 and the command is
        // refused; an additional tag 5 gives 0x23, which still passes because the mask looks at
        // bits 0 and 1 alone.
        if (err != CHIP_NO_ERROR || (seen & 0x3) != 0x3) {
            (void)h.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Server& server = Server::GetInstance();
        FailSafeContext& fs = server.GetFailSafeContext();
        const FabricIndex accessing = h.GetAccessingFabricIndex();
        SecureSession* session = h.GetSecureSession();
        const bool overCase =
            session != nullptr && session->GetSecureSessionType() == SecureSession::Type::kCASE;
        // A fail-safe held by the accessing fabric passes this test, so its commissioner can
        // extend or end it. If fabric 2 holds it and fabric 1 asks, fabric 1 is told to wait.
        if (fs.IsFailSafeBusy() || (fs.IsFailSafeArmed() && !fs.IsFailSafeArmed(accessing))) {
            Respond(h, path, 0x01, CommissioningError::kBusyWithOtherAdmin);
            return;
        }
        // Applies to CASE sessions alone. A commissioner on a PASE session came in through the
        // window itself and has to be able to arm while it is open.
        if (!fs.IsFailSafeArmed() && overCase &&
            server.GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
            // Another commissioner may be about to use the open window.
            Respond(h, path, 0x01, CommissioningError::kBusyWithOtherAdmin);
            return;
        }
        // Zero ends an armed fail-safe. With none armed nothing is scheduled, but the breadcrumb
        // is still stored and kOk returned. Other values arm the fail-safe for the accessing
        // fabric, and a failure there returns before the breadcrumb is touched.
        if (expiry == 0) {
            // The rollback ends the PASE session this answer goes out on: answer first, expire
            // on the next turn of the stack's loop.
            if (fs.IsFailSafeArmed())
                (void)server.GetSystemLayer().ScheduleWork(
                    [](System::Layer*, void*) {
                        // Fetches the server again because the callback captures nothing: the
                        // local references of ArmFailSafe are gone by the time it runs.
                        Server::GetInstance().GetFailSafeContext().ForceFailSafeTimerExpiry();
                    },
                    nullptr);
        } else if (fs.ArmFailSafe(accessing, System::Clock::Seconds16(expiry)) != CHIP_NO_ERROR) {
            (void)h.AddStatus(path, Status::Failure);
            return;
        }
        (void)GeneralCommissioning::Attributes::SetBreadcrumb(0, breadcrumb);
        Respond(h, path, 0x01, CommissioningError::kOk);
    }

    static void SetRegulatoryConfig(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                                    CommandHandler& h) {
        uint8_t config = 0;
        CharSpan country;
        uint64_t breadcrumb = 0;
        uint32_t seen = 0;
        const CHIP_ERROR err = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            seen |= 1u << tag;
            switch (tag) {
                case 0:
                    return fields.Get(config);
                case 1:
                    return fields.Get(country);
                case 2:
                    return fields.Get(breadcrumb);
                default:
                    return CHIP_NO_ERROR;
            }
        });
        // Tags 0, 1 and 2 must all be present. The checks from here on come before the first
        // store, so a refused command leaves location, country code and breadcrumb as they were.
        if (err != CHIP_NO_ERROR || (seen & 0x7) != 0x7) {
            (void)h.AddStatus(path, Status::InvalidCommand);
            return;
        }
        if (country.size() != 2) {
            (void)h.AddStatus(path, Status::ConstraintError);
            return;
        }
        // Starts at 2, the value that puts no limit on the choice, so a lookup that leaves it
        // untouched accepts each config from 0 to 2.
        uint8_t capability = 2;
        auto& cfg = DeviceLayer::ConfigurationMgr();
        (void)cfg.GetLocationCapability(capability);
        if (config > 2) {
            (void)h.AddStatus(path, Status::ConstraintError);
            return;
        }
        // A capability other than 2 permits just the equal config: with capability 0, config 1 is
        // answered with kValueOutsideRange, while with capability 2 it is stored.
        if (capability != 2 && config != capability) {
            Respond(h, path, 0x03, CommissioningError::kValueOutsideRange);
            return;
        }
        (void)cfg.StoreRegulatoryLocation(config);
        (void)cfg.StoreCountryCode(country.data(), country.size());
        // Read takes this attribute from the configuration manager, not from the attribute store,
        // so the change is reported by hand.
        MatterReportingAttributeChangeCallback(0, Ids::kGeneralCommissioning, 0x0002);
        (void)GeneralCommissioning::Attributes::SetBreadcrumb(0, breadcrumb);
        Respond(h, path, 0x03, CommissioningError::kOk);
    }

    static void CommissioningComplete(const ConcreteCommandPath& path, CommandHandler& h) {
        Server& server = Server::GetInstance();
        FailSafeContext& fs = server.GetFailSafeContext();
        SecureSession* session = h.GetSecureSession();
        if (!fs.IsFailSafeArmed()) {
            Respond(h, path, 0x05, CommissioningError::kNoFailSafe);
            return;
        }
        // Completion must come over CASE from the fabric that holds the fail-safe, which shows
        // that the new credentials work. The null check also covers the use of session for the
        // event at the end.
        if (session == nullptr || session->GetSecureSessionType() != SecureSession::Type::kCASE ||
            !fs.IsFailSafeArmed(h.GetAccessingFabricIndex())) {
            Respond(h, path, 0x05, CommissioningError::kInvalidAuthentication);
            return;
        }
        const FabricIndex fabric = h.GetAccessingFabricIndex();
        // With neither a pending fabric nor an updated NOC there is nothing to commit, and the
        // command goes straight on to disarming.
        if (server.GetFabricTable().HasPendingFabric() || fs.UpdateNocCommandHasBeenInvoked()) {
            const CHIP_ERROR err = server.GetFabricTable().CommitPendingFabricData();
            if (err != CHIP_NO_ERROR) {
                ChipLogError(AppServer, "Commit of the new fabric failed: %s", err.AsString());
                // The fail-safe must still be armed at this point, because its expiry is what
                // rolls the failed commit back. That is why disarming comes after the commit.
                fs.ForceFailSafeTimerExpiry();
                (void)h.AddStatus(path, Status::Failure);
                return;
            }
        }
        fs.DisarmFailSafe();
        // The answer below is not cut off by this, as it travels on the CASE session checked
        // above.
        server.GetSecureSessionManager().ExpireAllPASESessions();
        server.GetCommissioningWindowManager().OnCommissioningComplete();
        (void)GeneralCommissioning::Attributes::SetBreadcrumb(0, 0);
        Respond(h, path, 0x05, CommissioningError::kOk);
        ChipLogProgress(AppServer, "Commissioning complete for fabric %u", fabric);
        DeviceLayer::ChipDeviceEvent event;
        event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
        event.CommissioningComplete.nodeId = session->GetLocalNodeId();
        event.CommissioningComplete.fabricIndex = fabric;
        (void)DeviceLayer::PlatformMgr().PostEvent(&event);
    }
};

// Both accessors below return this one object, each through a different base class.
GeneralCommissioningServer& Instance() {
    static GeneralCommissioningServer server;
    return server;
}

}  // namespace

namespace Internal {

AttributeAccessInterface& GeneralCommissioningAccess() {
    return Instance();
}

CommandHandlerInterface& GeneralCommissioningCommands() {
    return Instance();
}

}  // namespace Internal

}  // namespace chip::app::Clusters
