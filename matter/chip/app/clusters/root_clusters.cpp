// The root endpoint's clusters: Descriptor, Basic Information, General Commissioning, General
// Diagnostics, Administrator Commissioning, Operational Credentials, Access Control and Group
// Key Management.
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

constexpr uint16_t kDescriptorRevision = 2;
constexpr uint16_t kGeneralDiagnosticsRevision = 2;
constexpr uint16_t kGroupKeyManagementRevision = 2;
constexpr uint16_t kAccessControlRevision = 1;
constexpr uint16_t kDataModelRevision = 17;
constexpr uint32_t kMatterVersion = 0x01030000;  // Matter 1.3, Basic Information attribute 0x0015
constexpr uint16_t kFailSafeExpiryLengthSeconds = 60;
constexpr uint16_t kMaxCumulativeFailsafeSeconds = 900;
constexpr uint8_t kFabricIndexTag = 0xFE;

CHIP_ERROR EncodeAclEntry(TLV::TLVWriter& w, TLV::Tag t, const Access::Entry& e);

// The cluster numbers privileges 1..5 (View, ProxyView, Operate, Manage, Administer); access
// control keeps them as bits.
constexpr Access::Privilege kWirePrivileges[] = {
    Access::Privilege::kView, Access::Privilege::kProxyView, Access::Privilege::kOperate,
    Access::Privilege::kManage, Access::Privilege::kAdminister};

uint8_t PrivilegeToWire(Access::Privilege p) {
    for (uint8_t i = 0; i < 5; ++i) {
        if (kWirePrivileges[i] == p)
            return static_cast<uint8_t>(i + 1);
    }
    return 0;
}

std::optional<Access::Privilege> PrivilegeFromWire(uint8_t v) {
    if (v < 1 || v > 5)
        return std::nullopt;
    return kWirePrivileges[v - 1];
}

enum class AclChange : uint8_t { kChanged = 0, kAdded = 1, kRemoved = 2 };

// AccessControlEntryChanged, readable by the entry's fabric only.
void LogAclChange(FabricIndex fabric, const Access::SubjectDescriptor& by, AclChange change,
                  const Access::Entry* entry) {
    EventNumber number;
    (void)EventManagement::Instance().LogEvent(
        {0, Ids::kAccessControl, 0x00}, PriorityLevel::kInfo, fabric,
        [&](TLV::TLVWriter& w) -> CHIP_ERROR {
            if (by.authMode == Access::AuthMode::kCase)
                ReturnErrorOnFailure(w.Put(ContextTag(1), by.subject));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(1)));
            if (by.authMode == Access::AuthMode::kPase)
                ReturnErrorOnFailure(w.Put(ContextTag(2), uint16_t{0}));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(w.Put(ContextTag(3), static_cast<uint8_t>(change)));
            if (entry != nullptr)
                ReturnErrorOnFailure(EncodeAclEntry(w, ContextTag(4), *entry));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(4)));
            return w.Put(ContextTag(kFabricIndexTag), fabric);
        },
        number);
}

CHIP_ERROR EncodeText(AttributeValueEncoder& enc,
                      CHIP_ERROR (DeviceLayer::DeviceInstanceInfoProvider::*get)(char*, size_t)) {
    auto* p = DeviceLayer::GetDeviceInstanceInfoProvider();
    char buf[257] = {};
    if (p == nullptr || (p->*get)(buf, sizeof(buf)) != CHIP_NO_ERROR)
        buf[0] = '\0';
    return enc.Encode(CharSpan(buf, strlen(buf)));
}

// ---------------------------------------------------------------- Descriptor

// The endpoint's cluster ids whose mask has one of the given bits (server or client list).
CHIP_ERROR EncodeClusterIds(AttributeValueEncoder& enc, EndpointId endpoint, uint8_t mask) {
    return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
        const EmberAfEndpointType* type = emberAfFindEndpointType(endpoint);
        for (uint8_t i = 0; type != nullptr && i < type->clusterCount; ++i) {
            if (type->cluster[i].mask & mask)
                ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(type->cluster[i].clusterId)));
        }
        return CHIP_NO_ERROR;
    });
}

class DescriptorAttrAccess : public AttributeAccessInterface {
  public:
    DescriptorAttrAccess() : AttributeAccessInterface(kInvalidEndpointId, Ids::kDescriptor) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& dt : emberAfDeviceTypeListFromEndpoint(path.endpoint)) {
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(0), dt.deviceId));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(1), static_cast<uint16_t>(dt.deviceVersion)));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0001:
                return EncodeClusterIds(enc, path.endpoint, CLUSTER_MASK_SERVER);
            case 0x0002:
                return EncodeClusterIds(enc, path.endpoint, CLUSTER_MASK_CLIENT);
            case 0x0003:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    // The root lists every other endpoint; others list their children.
                    for (uint16_t i = 0; i < emberAfEndpointCount(); ++i) {
                        const EndpointId e = emberAfEndpointFromIndex(i);
                        if (e == path.endpoint)
                            continue;
                        const bool child = path.endpoint == 0
                                               ? true
                                               : emberAfParentEndpointFromIndex(i) == path.endpoint;
                        if (child)
                            ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(e)));
                    }
                    return CHIP_NO_ERROR;
                });
            case Globals::kFeatureMap:
                return enc.Encode(uint64_t{0});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kDescriptorRevision});
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// ---------------------------------------------------------------- Basic Information

class BasicAttrAccess : public AttributeAccessInterface {
  public:
    BasicAttrAccess() : AttributeAccessInterface(kInvalidEndpointId, Ids::kBasicInformation) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        using P = DeviceLayer::DeviceInstanceInfoProvider;
        auto* p = DeviceLayer::GetDeviceInstanceInfoProvider();
        auto& cfg = DeviceLayer::ConfigurationMgr();
        switch (path.attribute) {
            case 0x0000:
                return enc.Encode(uint64_t{kDataModelRevision});
            case 0x0001:
                return EncodeText(enc, &P::GetVendorName);
            case 0x0002: {
                uint16_t v = 0;
                if (p != nullptr)
                    (void)p->GetVendorId(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x0003:
                return EncodeText(enc, &P::GetProductName);
            case 0x0004: {
                uint16_t v = 0;
                if (p != nullptr)
                    (void)p->GetProductId(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x0006: {
                char cc[3];
                size_t len = 0;
                ReturnErrorOnFailure(cfg.GetCountryCode(cc, sizeof(cc), len));
                return enc.Encode(CharSpan(cc, len));
            }
            case 0x0007: {
                uint16_t v = 0;
                if (p != nullptr)
                    (void)p->GetHardwareVersion(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x0008:
                return EncodeText(enc, &P::GetHardwareVersionString);
            case 0x0009: {
                uint32_t v = 0;
                (void)cfg.GetSoftwareVersion(v);
                return enc.Encode(uint64_t{v});
            }
            case 0x000A: {
                char buf[65] = {};
                (void)cfg.GetSoftwareVersionString(buf, sizeof(buf));
                return enc.Encode(CharSpan(buf, strlen(buf)));
            }
            case 0x000B: {
                uint16_t y = 0;
                uint8_t m = 0, d = 0;
                char buf[17] = {};
                if (p != nullptr && p->GetManufacturingDate(y, m, d) == CHIP_NO_ERROR)
                    snprintf(buf, sizeof(buf), "%04u%02u%02u", y, m, d);
                return enc.Encode(CharSpan(buf, strlen(buf)));
            }
            case 0x000C:
                return EncodeText(enc, &P::GetPartNumber);
            case 0x000D:
                return EncodeText(enc, &P::GetProductURL);
            case 0x000E:
                return EncodeText(enc, &P::GetProductLabel);
            case 0x000F:
                return EncodeText(enc, &P::GetSerialNumber);
            case 0x0012: {
                char buf[33] = {};
                (void)cfg.GetUniqueId(buf, sizeof(buf));
                return enc.Encode(CharSpan(buf, strlen(buf)));
            }
            case 0x0013:
                return enc.EncodeValue([](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                    TLV::TLVType st;
                    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                    ReturnErrorOnFailure(w.Put(ContextTag(0), uint16_t{3}));
                    ReturnErrorOnFailure(w.Put(ContextTag(1), uint16_t{3}));
                    return w.EndContainer(st);
                });
            case 0x0015:
                return enc.Encode(uint64_t{kMatterVersion});
            case 0x0016:
                return enc.Encode(uint64_t{1});
            default:
                return CHIP_NO_ERROR;  // stored
        }
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0006)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        CharSpan cc;
        VerifyOrReturnError(dec.Reader().Get(cc) == CHIP_NO_ERROR,
                            ChipErrorForStatus(Status::InvalidDataType));
        VerifyOrReturnError(cc.size() == 2, ChipErrorForStatus(Status::ConstraintError));
        ReturnErrorOnFailure(
            DeviceLayer::ConfigurationMgr().StoreCountryCode(cc.data(), cc.size()));
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

// ---------------------------------------------------------------- General Commissioning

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
            default:
                return CHIP_NO_ERROR;
        }
    }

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
            seen |= 1u << tag;
            return tag == 0   ? fields.Get(expiry)
                   : tag == 1 ? fields.Get(breadcrumb)
                              : CHIP_NO_ERROR;
        });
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
        if (fs.IsFailSafeBusy() || (fs.IsFailSafeArmed() && !fs.IsFailSafeArmed(accessing))) {
            Respond(h, path, 0x01, CommissioningError::kBusyWithOtherAdmin);
            return;
        }
        if (!fs.IsFailSafeArmed() && overCase &&
            server.GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
            // Another commissioner may be about to use the open window.
            Respond(h, path, 0x01, CommissioningError::kBusyWithOtherAdmin);
            return;
        }
        if (expiry == 0) {
            // The rollback ends the PASE session this answer goes out on: answer first, expire
            // on the next turn of the stack's loop.
            if (fs.IsFailSafeArmed())
                (void)server.GetSystemLayer().ScheduleWork(
                    [](System::Layer*, void*) {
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
        if (err != CHIP_NO_ERROR || (seen & 0x7) != 0x7) {
            (void)h.AddStatus(path, Status::InvalidCommand);
            return;
        }
        if (country.size() != 2) {
            (void)h.AddStatus(path, Status::ConstraintError);
            return;
        }
        uint8_t capability = 2;
        auto& cfg = DeviceLayer::ConfigurationMgr();
        (void)cfg.GetLocationCapability(capability);
        if (config > 2) {
            (void)h.AddStatus(path, Status::ConstraintError);
            return;
        }
        if (capability != 2 && config != capability) {
            Respond(h, path, 0x03, CommissioningError::kValueOutsideRange);
            return;
        }
        (void)cfg.StoreRegulatoryLocation(config);
        (void)cfg.StoreCountryCode(country.data(), country.size());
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
        if (session == nullptr || session->GetSecureSessionType() != SecureSession::Type::kCASE ||
            !fs.IsFailSafeArmed(h.GetAccessingFabricIndex())) {
            Respond(h, path, 0x05, CommissioningError::kInvalidAuthentication);
            return;
        }
        const FabricIndex fabric = h.GetAccessingFabricIndex();
        if (server.GetFabricTable().HasPendingFabric() || fs.UpdateNocCommandHasBeenInvoked()) {
            const CHIP_ERROR err = server.GetFabricTable().CommitPendingFabricData();
            if (err != CHIP_NO_ERROR) {
                ChipLogError(AppServer, "Commit of the new fabric failed: %s", err.AsString());
                fs.ForceFailSafeTimerExpiry();
                (void)h.AddStatus(path, Status::Failure);
                return;
            }
        }
        fs.DisarmFailSafe();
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

// ---------------------------------------------------------------- General Diagnostics

CHIP_ERROR EncodeNetworkInterface(TLV::TLVWriter& w, TLV::Tag t,
                                  const DeviceLayer::NetworkInterface& n) {
    TLV::TLVType st, arr;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.PutString(ContextTag(0), n.name, strnlen(n.name, sizeof(n.name) - 1)));
    ReturnErrorOnFailure(w.Put(ContextTag(1), n.isOperational));
    ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
    ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
    ReturnErrorOnFailure(
        w.Put(ContextTag(4), ByteSpan(n.hardwareAddress, n.hardwareAddressLength)));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(5), TLV::kTLVType_Array, arr));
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
                if (diag.GetNetworkInterfaces(&list) != CHIP_NO_ERROR)
                    list = nullptr;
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
                    count = static_cast<uint16_t>(c32 > 0xFFFF ? 0xFFFF : c32);
                }
                return enc.Encode(uint64_t{count});
            }
            case 0x0002: {
                uint64_t up = 0;
                // A provider without its own figure: the time since the stack's clock began.
                if (diag.GetUpTime(up) != CHIP_NO_ERROR)
                    up = System::Clock::SystemClock().GetMonotonicMilliseconds64().count() / 1000;
                return enc.Encode(up);
            }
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

// ---------------------------------------------------------------- Administrator Commissioning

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

// ---------------------------------------------------------------- Operational Credentials

enum class NocStatus : uint8_t {
    kOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNodeOpId = 2,
    kInvalidNoc = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
    kLabelConflict = 10,
    kInvalidFabricIndex = 11,
};

void NocResponse(CommandHandler* h, const ConcreteCommandPath& path, NocStatus status,
                 FabricIndex fabric = kUndefinedFabricIndex) {
    (void)AddFieldsResponse(h, path, 0x08, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
        ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(status)));
        if (fabric != kUndefinedFabricIndex)
            ReturnErrorOnFailure(w.Put(ContextTag(1), fabric));
        return CHIP_NO_ERROR;
    });
}

bool IsValidCaseAdminSubject(NodeId s) {
    const bool operational = s >= 1 && s <= 0xFFFFFFEFFFFFFFFFull;
    const bool cat = (s & 0xFFFFFFFF00000000ull) == 0xFFFFFFFD00000000ull && (s & 0xFFFF) != 0;
    return operational || cat;
}

// Signs elements || attestation challenge of the session with the DAC key.
CHIP_ERROR SignWithChallenge(CommandHandler* h, ByteSpan elements, uint8_t (&sig)[64]) {
    auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
    SecureSession* session = h->GetSecureSession();
    VerifyOrReturnError(dac != nullptr && session != nullptr, CHIP_ERROR_INCORRECT_STATE);
    static uint8_t tbs[kMaxIMPayload];
    VerifyOrReturnError(elements.size() + 16 <= sizeof(tbs), CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(tbs, elements.data(), elements.size());
    memcpy(tbs + elements.size(), session->GetAttestationChallenge(), 16);
    MutableByteSpan out(sig);
    return dac->SignWithDeviceAttestationKey(ByteSpan(tbs, elements.size() + 16), out);
}

bool GetNonce(TLV::TLVReader& fields, ByteSpan& nonce, CHIP_ERROR& tlvError,
              std::optional<bool>* flag = nullptr) {
    bool seen = false;
    tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
        if (tag == 0) {
            seen = true;
            return fields.Get(nonce);
        }
        if (tag == 1 && flag != nullptr) {
            bool b;
            ReturnErrorOnFailure(fields.Get(b));
            *flag = b;
        }
        return CHIP_NO_ERROR;
    });
    return tlvError == CHIP_NO_ERROR && seen;
}

}  // namespace

CommandDispatch DispatchOperationalCredentialsCommand(CommandHandler* h,
                                                      const ConcreteCommandPath& path,
                                                      TLV::TLVReader& fields,
                                                      CHIP_ERROR& tlvError) {
    Server& server = Server::GetInstance();
    FabricTable& fabrics = server.GetFabricTable();
    FailSafeContext& fs = server.GetFailSafeContext();
    const FabricIndex accessing = h->GetAccessingFabricIndex();
    switch (path.command) {
        case 0x00: {  // AttestationRequest
            ByteSpan nonce;
            if (!GetNonce(fields, nonce, tlvError))
                return CommandDispatch::kFailed;
            if (nonce.size() != 32) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
            static uint8_t cd[600];
            MutableByteSpan cdSpan(cd);
            if (dac == nullptr || dac->GetCertificationDeclaration(cdSpan) != CHIP_NO_ERROR) {
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            static uint8_t elements[800];
            TLV::TLVWriter w;
            w.Init(elements, sizeof(elements));
            TLV::TLVType st;
            CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st);
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(1), ByteSpan(cdSpan));
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(2), nonce);
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(3), uint32_t{0});
            if (err == CHIP_NO_ERROR)
                err = w.EndContainer(st);
            if (err == CHIP_NO_ERROR)
                err = w.Finalize();
            uint8_t sig[64];
            const ByteSpan elementsSpan(elements, w.GetLengthWritten());
            if (err == CHIP_NO_ERROR)
                err = SignWithChallenge(h, elementsSpan, sig);
            if (err != CHIP_NO_ERROR) {
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x01, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                ReturnErrorOnFailure(rw.Put(ContextTag(0), elementsSpan));
                return rw.Put(ContextTag(1), ByteSpan(sig));
            });
            return CommandDispatch::kHandled;
        }
        case 0x02: {  // CertificateChainRequest
            uint8_t type = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(type);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
            static uint8_t cert[Credentials::kMaxDERCertLength];
            MutableByteSpan span(cert);
            CHIP_ERROR err = CHIP_ERROR_INVALID_ARGUMENT;
            if (dac != nullptr && type == 1)
                err = dac->GetDeviceAttestationCert(span);
            else if (dac != nullptr && type == 2)
                err = dac->GetProductAttestationIntermediateCert(span);
            if (err != CHIP_NO_ERROR) {
                (void)h->AddStatus(
                    path, type == 1 || type == 2 ? Status::Failure : Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x03, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                return rw.Put(ContextTag(0), ByteSpan(span));
            });
            return CommandDispatch::kHandled;
        }
        case 0x04: {  // CSRRequest
            ByteSpan nonce;
            std::optional<bool> forUpdate;
            if (!GetNonce(fields, nonce, tlvError, &forUpdate))
                return CommandDispatch::kFailed;
            if (nonce.size() != 32) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            if (fs.AddNocCommandHasBeenInvoked() || fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            const bool update = forUpdate.value_or(false);
            if (update && accessing == kUndefinedFabricIndex) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            uint8_t csr[Crypto::kMIN_CSR_Buffer_Size + 100];
            MutableByteSpan csrSpan(csr);
            CHIP_ERROR err = fabrics.AllocatePendingOperationalKey(
                update ? std::optional<FabricIndex>(accessing) : std::nullopt, csrSpan);
            fs.SetCsrRequestForUpdateNoc(update);
            uint8_t elements[600];
            TLV::TLVWriter w;
            w.Init(elements, sizeof(elements));
            TLV::TLVType st;
            if (err == CHIP_NO_ERROR)
                err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st);
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(1), ByteSpan(csrSpan));
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(2), nonce);
            if (err == CHIP_NO_ERROR)
                err = w.EndContainer(st);
            if (err == CHIP_NO_ERROR)
                err = w.Finalize();
            uint8_t sig[64];
            const ByteSpan elementsSpan(elements, w.GetLengthWritten());
            if (err == CHIP_NO_ERROR)
                err = SignWithChallenge(h, elementsSpan, sig);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "CSRRequest failed: %s", err.AsString());
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x05, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                ReturnErrorOnFailure(rw.Put(ContextTag(0), elementsSpan));
                return rw.Put(ContextTag(1), ByteSpan(sig));
            });
            return CommandDispatch::kHandled;
        }
        case 0x06:    // AddNOC
        case 0x07: {  // UpdateNOC
            ByteSpan noc, icac, ipk;
            NodeId adminSubject = 0;
            uint16_t adminVendor = 0;
            uint32_t seen = 0;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                seen |= 1u << tag;
                switch (tag) {
                    case 0:
                        return fields.Get(noc);
                    case 1:
                        return fields.IsNull() ? CHIP_NO_ERROR : fields.Get(icac);
                    case 2:
                        return fields.Get(ipk);
                    case 3:
                        return fields.Get(adminSubject);
                    case 4:
                        return fields.Get(adminVendor);
                    default:
                        return CHIP_NO_ERROR;
                }
            });
            const uint32_t required = path.command == 0x06 ? 0x1D : 0x01;
            if (tlvError != CHIP_NO_ERROR || (seen & required) != required)
                return CommandDispatch::kFailed;
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            if (fs.AddNocCommandHasBeenInvoked() || fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            if (!fabrics.HasPendingOperationalKey() ||
                fs.IsCsrRequestForUpdateNoc() != (path.command == 0x07)) {
                NocResponse(h, path, NocStatus::kMissingCsr);
                return CommandDispatch::kHandled;
            }
            if (path.command == 0x07) {
                const CHIP_ERROR err =
                    fabrics.UpdatePendingFabricWithOperationalKeystore(accessing, noc, icac);
                if (err != CHIP_NO_ERROR) {
                    NocResponse(h, path, NocStatus::kInvalidNoc);
                    return CommandDispatch::kHandled;
                }
                fs.SetUpdateNocCommandInvoked();
                NocResponse(h, path, NocStatus::kOk, accessing);
                return CommandDispatch::kHandled;
            }
            if (ipk.size() != kIPKLength) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            if (!IsValidCaseAdminSubject(adminSubject)) {
                NocResponse(h, path, NocStatus::kInvalidAdminSubject);
                return CommandDispatch::kHandled;
            }
            FabricIndex newIndex = kUndefinedFabricIndex;
            const CHIP_ERROR err = fabrics.AddNewPendingFabricWithOperationalKeystore(
                noc, icac, adminVendor, ipk, newIndex);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "AddNOC refused: %s", err.AsString());
                NocStatus s = NocStatus::kInvalidNoc;
                if (err == CHIP_ERROR_NO_MEMORY)
                    s = NocStatus::kTableFull;
                else if (err == CHIP_ERROR_DUPLICATE_KEY_ID)
                    s = NocStatus::kFabricConflict;
                else if (err == CHIP_ERROR_INCORRECT_STATE)
                    s = NocStatus::kMissingCsr;
                NocResponse(h, path, s);
                return CommandDispatch::kHandled;
            }
            Access::Entry entry;
            entry.fabricIndex = newIndex;
            entry.privilege = Access::Privilege::kAdminister;
            entry.authMode = Access::AuthMode::kCase;
            entry.subjectCount = 1;
            entry.subjects[0] = adminSubject;
            if (Access::GetAccessControl().AppendEntry(entry) != CHIP_NO_ERROR) {
                fabrics.RevertPendingFabricData();
                NocResponse(h, path, NocStatus::kTableFull);
                return CommandDispatch::kHandled;
            }
            LogAclChange(newIndex, h->GetSubjectDescriptor(), AclChange::kAdded, &entry);
            fs.SetAddNocCommandInvoked(newIndex);
            // The commissioner's PASE session now belongs to the new fabric.
            if (SecureSession* s = h->GetSecureSession())
                s->SetFabricIndex(newIndex);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0000);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0003);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0004);
            MatterReportingAttributeChangeCallback(0, Ids::kAccessControl, 0x0000);
            NocResponse(h, path, NocStatus::kOk, newIndex);
            return CommandDispatch::kHandled;
        }
        case 0x09: {  // UpdateFabricLabel
            CharSpan label;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(label);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            if (label.size() > kMaxFabricLabelLength) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            bool conflict = false;
            fabrics.ForEachFabric([&](const FabricInfo& f) {
                if (f.GetFabricIndex() != accessing && label.size() > 0 &&
                    f.GetFabricLabel().size() == label.size() &&
                    memcmp(f.GetFabricLabel().data(), label.data(), label.size()) == 0)
                    conflict = true;
            });
            if (conflict) {
                NocResponse(h, path, NocStatus::kLabelConflict);
                return CommandDispatch::kHandled;
            }
            if (fabrics.SetFabricLabel(accessing, label) != CHIP_NO_ERROR) {
                NocResponse(h, path, NocStatus::kInvalidFabricIndex);
                return CommandDispatch::kHandled;
            }
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            NocResponse(h, path, NocStatus::kOk, accessing);
            return CommandDispatch::kHandled;
        }
        case 0x0A: {  // RemoveFabric
            uint8_t index = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(index);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            const FabricInfo* f = fabrics.FindFabricWithIndex(index);
            if (f == nullptr || index == kUndefinedFabricIndex ||
                (fabrics.HasPendingFabric() && fs.GetFabricIndex() == index &&
                 fs.AddNocCommandHasBeenInvoked())) {
                NocResponse(h, path, NocStatus::kInvalidFabricIndex);
                return CommandDispatch::kHandled;
            }
            // The answer goes out first; the fabric's sessions end shortly after.
            NocResponse(h, path, NocStatus::kOk, index);
            EventNumber number;
            (void)EventManagement::Instance().LogEvent(
                {0, Ids::kBasicInformation, 0x02}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                [index](TLV::TLVWriter& w) { return w.Put(ContextTag(0), index); }, number);
            GetGroupData().RemoveFabric(index);
            const CHIP_ERROR err = fabrics.Delete(index);
            if (err != CHIP_NO_ERROR)
                ChipLogError(Zcl, "RemoveFabric %u: %s", index, err.AsString());
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0000);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0003);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0004);
            return CommandDispatch::kHandled;
        }
        case 0x0B: {  // AddTrustedRootCertificate
            ByteSpan root;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(root);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            if (fs.AddTrustedRootCertHasBeenInvoked() || fs.AddNocCommandHasBeenInvoked() ||
                fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            const CHIP_ERROR err = fabrics.AddNewPendingTrustedRootCert(root);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "AddTrustedRootCertificate refused: %s", err.AsString());
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            fs.SetAddTrustedRootCertInvoked();
            (void)h->AddStatus(path, Status::Success);
            return CommandDispatch::kHandled;
        }
        default:
            return CommandDispatch::kUnknownCommand;
    }
}

namespace {

class OperationalCredentialsAttrAccess : public AttributeAccessInterface {
  public:
    OperationalCredentialsAttrAccess()
        : AttributeAccessInterface(0, Ids::kOperationalCredentials) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        const FabricIndex accessing = enc.AccessingFabricIndex();
        // The committed fabrics, and the one being commissioned on its own session.
        auto forEach = [&](auto&& fn) -> CHIP_ERROR {
            CHIP_ERROR err = CHIP_NO_ERROR;
            bool sawAccessing = false;
            fabrics.ForEachFabric([&](const FabricInfo& f) {
                if (err == CHIP_NO_ERROR) {
                    sawAccessing = sawAccessing || f.GetFabricIndex() == accessing;
                    err = fn(f);
                }
            });
            if (err == CHIP_NO_ERROR && !sawAccessing && accessing != kUndefinedFabricIndex) {
                if (const FabricInfo* p = fabrics.FindFabricWithIndex(accessing))
                    err = fn(*p);
            }
            return err;
        };
        switch (path.attribute) {
            case 0x0000:  // NOCs: only the accessing fabric's
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    return forEach([&](const FabricInfo& f) -> CHIP_ERROR {
                        if (f.GetFabricIndex() != accessing)
                            return CHIP_NO_ERROR;
                        return le.EncodeItem([&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), f.GetNOC()));
                            if (f.GetICAC().empty())
                                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
                            else
                                ReturnErrorOnFailure(w.Put(ContextTag(2), f.GetICAC()));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(kFabricIndexTag), f.GetFabricIndex()));
                            return w.EndContainer(st);
                        });
                    });
                });
            case 0x0001:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    return forEach([&](const FabricInfo& f) -> CHIP_ERROR {
                        if (enc.IsFabricFiltered() && f.GetFabricIndex() != accessing)
                            return CHIP_NO_ERROR;
                        return le.EncodeItem([&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(1), ByteSpan(f.GetRootPubkey(), 65)));
                            ReturnErrorOnFailure(w.Put(ContextTag(2), f.GetVendorId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(3), f.GetFabricId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(4), f.GetNodeId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(5), f.GetFabricLabel()));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(kFabricIndexTag), f.GetFabricIndex()));
                            return w.EndContainer(st);
                        });
                    });
                });
            case 0x0002:
                return enc.Encode(uint64_t{kMaxFabrics});
            case 0x0003:
                return enc.Encode(uint64_t{fabrics.FabricCount()});
            case 0x0004:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    return forEach(
                        [&](const FabricInfo& f) -> CHIP_ERROR { return le.Encode(f.GetRCAC()); });
                });
            case 0x0005:
                return enc.Encode(uint64_t{accessing});
            default:
                return CHIP_NO_ERROR;
        }
    }
};

// ---------------------------------------------------------------- Access Control

CHIP_ERROR EncodeAclEntry(TLV::TLVWriter& w, TLV::Tag t, const Access::Entry& e) {
    TLV::TLVType st, arr, tgt;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.Put(ContextTag(1), PrivilegeToWire(e.privilege)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), static_cast<uint8_t>(e.authMode)));
    if (e.subjectCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, arr));
        for (uint8_t i = 0; i < e.subjectCount; ++i)
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), e.subjects[i]));
        ReturnErrorOnFailure(w.EndContainer(arr));
    }
    if (e.targetCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(4)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(4), TLV::kTLVType_Array, arr));
        for (uint8_t i = 0; i < e.targetCount; ++i) {
            const Access::Target& x = e.targets[i];
            ReturnErrorOnFailure(
                w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, tgt));
            if (x.cluster)
                ReturnErrorOnFailure(w.Put(ContextTag(0), *x.cluster));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(0)));
            if (x.endpoint)
                ReturnErrorOnFailure(w.Put(ContextTag(1), *x.endpoint));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(1)));
            if (x.deviceType)
                ReturnErrorOnFailure(w.Put(ContextTag(2), *x.deviceType));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(w.EndContainer(tgt));
        }
        ReturnErrorOnFailure(w.EndContainer(arr));
    }
    ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), e.fabricIndex));
    return w.EndContainer(st);
}

CHIP_ERROR DecodeAclEntry(TLV::TLVReader& r, FabricIndex fabric, Access::Entry& e) {
    e = Access::Entry();
    e.fabricIndex = fabric;
    uint32_t seen = 0;
    TLV::TLVType arr, tgt;
    ReturnErrorOnFailure(ForEachField(r, [&](uint32_t tag) -> CHIP_ERROR {
        seen |= 1u << (tag & 31);
        uint8_t v;
        switch (tag) {
            case 1: {
                ReturnErrorOnFailure(r.Get(v));
                const std::optional<Access::Privilege> p = PrivilegeFromWire(v);
                VerifyOrReturnError(p.has_value(), CHIP_ERROR_INVALID_ARGUMENT);
                e.privilege = *p;
                return CHIP_NO_ERROR;
            }
            case 2:
                ReturnErrorOnFailure(r.Get(v));
                e.authMode = static_cast<Access::AuthMode>(v);
                return CHIP_NO_ERROR;
            case 3: {
                if (r.IsNull())
                    return CHIP_NO_ERROR;
                ReturnErrorOnFailure(r.EnterContainer(arr));
                CHIP_ERROR err;
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    VerifyOrReturnError(e.subjectCount < Access::kSubjectsPerEntry,
                                        CHIP_ERROR_NO_MEMORY);
                    ReturnErrorOnFailure(r.Get(e.subjects[e.subjectCount++]));
                }
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                return r.ExitContainer(arr);
            }
            case 4: {
                if (r.IsNull())
                    return CHIP_NO_ERROR;
                ReturnErrorOnFailure(r.EnterContainer(arr));
                CHIP_ERROR err;
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    VerifyOrReturnError(e.targetCount < Access::kTargetsPerEntry,
                                        CHIP_ERROR_NO_MEMORY);
                    Access::Target& x = e.targets[e.targetCount++];
                    ReturnErrorOnFailure(r.EnterContainer(tgt));
                    CHIP_ERROR e2;
                    while ((e2 = r.Next()) == CHIP_NO_ERROR) {
                        if (r.IsNull())
                            continue;
                        uint32_t val;
                        ReturnErrorOnFailure(r.Get(val));
                        const uint32_t n = r.GetTag().Number();
                        if (n == 0)
                            x.cluster = val;
                        else if (n == 1)
                            x.endpoint = static_cast<EndpointId>(val);
                        else if (n == 2)
                            x.deviceType = val;
                    }
                    VerifyOrReturnError(e2 == CHIP_ERROR_END_OF_TLV, e2);
                    ReturnErrorOnFailure(r.ExitContainer(tgt));
                }
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                return r.ExitContainer(arr);
            }
            default:
                return CHIP_NO_ERROR;
        }
    }));
    VerifyOrReturnError((seen & 0x6) == 0x6, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

class AccessControlAttrAccess : public AttributeAccessInterface {
  public:
    AccessControlAttrAccess() : AttributeAccessInterface(0, Ids::kAccessControl) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        auto& acl = Access::GetAccessControl();
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (unsigned f = 1; f <= 254; ++f) {
                        if (enc.IsFabricFiltered() && f != enc.AccessingFabricIndex())
                            continue;
                        for (size_t i = 0;
                             const Access::Entry* e = acl.GetEntry(static_cast<FabricIndex>(f), i);
                             ++i)
                            ReturnErrorOnFailure(le.EncodeItem([e](TLV::TLVWriter& w, TLV::Tag t) {
                                return EncodeAclEntry(w, t, *e);
                            }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0002:
                return enc.Encode(uint64_t{Access::kSubjectsPerEntry});
            case 0x0003:
                return enc.Encode(uint64_t{Access::kTargetsPerEntry});
            case 0x0004:
                return enc.Encode(uint64_t{Access::kEntriesPerFabric});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kAccessControlRevision});
            default:
                return CHIP_NO_ERROR;
        }
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0000)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        const FabricIndex fabric = dec.AccessingFabricIndex();
        VerifyOrReturnError(fabric != kUndefinedFabricIndex,
                            ChipErrorForStatus(Status::UnsupportedAccess));
        TLV::TLVReader& r = dec.Reader();
        auto& acl = Access::GetAccessControl();
        if (dec.IsListItemOperation()) {
            Access::Entry e;
            VerifyOrReturnError(
                DecodeAclEntry(r, fabric, e) == CHIP_NO_ERROR && Access::AccessControl::IsValid(e),
                ChipErrorForStatus(Status::ConstraintError));
            const CHIP_ERROR err = acl.AppendEntry(e);
            VerifyOrReturnError(
                err == CHIP_NO_ERROR,
                ChipErrorForStatus(err == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted
                                                               : Status::ConstraintError));
            LogAclChange(fabric, dec.Context().subject, AclChange::kAdded, &e);
        } else {
            VerifyOrReturnError(r.GetType() == TLV::kTLVType_Array,
                                ChipErrorForStatus(Status::InvalidDataType));
            Access::Entry entries[Access::kEntriesPerFabric];
            size_t count = 0;
            TLV::TLVType arr;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            CHIP_ERROR err;
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                VerifyOrReturnError(count < Access::kEntriesPerFabric,
                                    ChipErrorForStatus(Status::ResourceExhausted));
                VerifyOrReturnError(DecodeAclEntry(r, fabric, entries[count]) == CHIP_NO_ERROR &&
                                        Access::AccessControl::IsValid(entries[count]),
                                    ChipErrorForStatus(Status::ConstraintError));
                ++count;
            }
            VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV,
                                ChipErrorForStatus(Status::InvalidDataType));
            Access::Entry old[Access::kEntriesPerFabric];
            size_t oldCount = 0;
            for (; oldCount < Access::kEntriesPerFabric; ++oldCount) {
                const Access::Entry* p = acl.GetEntry(fabric, oldCount);
                if (p == nullptr)
                    break;
                old[oldCount] = *p;
            }
            const CHIP_ERROR setErr = acl.SetEntries(fabric, entries, count);
            VerifyOrReturnError(
                setErr == CHIP_NO_ERROR,
                ChipErrorForStatus(setErr == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted
                                                                  : Status::ConstraintError));
            for (size_t i = 0; i < oldCount; ++i)
                LogAclChange(fabric, dec.Context().subject, AclChange::kRemoved, &old[i]);
            for (size_t i = 0; i < count; ++i)
                LogAclChange(fabric, dec.Context().subject, AclChange::kAdded, &entries[i]);
        }
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

// ---------------------------------------------------------------- Group Key Management

class GroupKeyManagementAttrAccess : public AttributeAccessInterface {
  public:
    GroupKeyManagementAttrAccess() : AttributeAccessInterface(0, Ids::kGroupKeyManagement) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        GroupData& g = GetGroupData();
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& m : g.keyMap) {
                        if (m.fabric == kUndefinedFabricIndex ||
                            (enc.IsFabricFiltered() && m.fabric != enc.AccessingFabricIndex()))
                            continue;
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), m.group));
                            ReturnErrorOnFailure(w.Put(ContextTag(2), m.keySetId));
                            ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), m.fabric));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0001:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& m : g.memberships) {
                        if (m.fabric == kUndefinedFabricIndex ||
                            (enc.IsFabricFiltered() && m.fabric != enc.AccessingFabricIndex()))
                            continue;
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st, arr;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), m.group));
                            ReturnErrorOnFailure(
                                w.StartContainer(ContextTag(2), TLV::kTLVType_Array, arr));
                            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), m.endpoint));
                            ReturnErrorOnFailure(w.EndContainer(arr));
                            ReturnErrorOnFailure(w.PutString(ContextTag(3), m.name));
                            ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), m.fabric));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0002:
                return enc.Encode(uint64_t{kMaxGroupsPerFabric});
            case 0x0003:
                return enc.Encode(uint64_t{kMaxGroupKeysPerFabric});
            case Globals::kFeatureMap:
                return enc.Encode(uint64_t{0});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kGroupKeyManagementRevision});
            default:
                return CHIP_NO_ERROR;
        }
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0000)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        const FabricIndex fabric = dec.AccessingFabricIndex();
        VerifyOrReturnError(fabric != kUndefinedFabricIndex,
                            ChipErrorForStatus(Status::UnsupportedAccess));
        GroupData& g = GetGroupData();
        TLV::TLVReader& r = dec.Reader();
        auto decodeOne = [&](GroupKeyMapEntry& e) -> CHIP_ERROR {
            e.fabric = fabric;
            uint32_t seen = 0;
            ReturnErrorOnFailure(ForEachField(r, [&](uint32_t tag) -> CHIP_ERROR {
                seen |= 1u << (tag & 31);
                return tag == 1 ? r.Get(e.group) : tag == 2 ? r.Get(e.keySetId) : CHIP_NO_ERROR;
            }));
            VerifyOrReturnError((seen & 0x6) == 0x6 && e.group != 0,
                                ChipErrorForStatus(Status::ConstraintError));
            // The IPK's key set is not for groups.
            VerifyOrReturnError(e.keySetId != 0, ChipErrorForStatus(Status::ConstraintError));
            return CHIP_NO_ERROR;
        };
        auto append = [&](const GroupKeyMapEntry& e) -> CHIP_ERROR {
            size_t count = 0;
            GroupKeyMapEntry* slot = nullptr;
            for (auto& m : g.keyMap) {
                if (m.fabric == fabric) {
                    ++count;
                    VerifyOrReturnError(m.group != e.group || m.keySetId != e.keySetId,
                                        ChipErrorForStatus(Status::ConstraintError));
                } else if (slot == nullptr && m.fabric == kUndefinedFabricIndex) {
                    slot = &m;
                }
            }
            VerifyOrReturnError(count < kMaxGroupsPerFabric && slot != nullptr,
                                ChipErrorForStatus(Status::ResourceExhausted));
            *slot = e;
            return CHIP_NO_ERROR;
        };
        if (dec.IsListItemOperation()) {
            GroupKeyMapEntry e;
            ReturnErrorOnFailure(decodeOne(e));
            ReturnErrorOnFailure(append(e));
        } else {
            VerifyOrReturnError(r.GetType() == TLV::kTLVType_Array,
                                ChipErrorForStatus(Status::InvalidDataType));
            GroupKeyMapEntry entries[kMaxGroupsPerFabric];
            size_t count = 0;
            TLV::TLVType arr;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            CHIP_ERROR err;
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                VerifyOrReturnError(count < kMaxGroupsPerFabric,
                                    ChipErrorForStatus(Status::ResourceExhausted));
                ReturnErrorOnFailure(decodeOne(entries[count++]));
            }
            VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV,
                                ChipErrorForStatus(Status::InvalidDataType));
            for (auto& m : g.keyMap) {
                if (m.fabric == fabric)
                    m = GroupKeyMapEntry();
            }
            for (size_t i = 0; i < count; ++i)
                ReturnErrorOnFailure(append(entries[i]));
        }
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

GroupKeySet* FindKeySet(FabricIndex f, uint16_t id) {
    for (auto& k : GetGroupData().keySets) {
        if (k.fabric == f && k.id == id)
            return &k;
    }
    return nullptr;
}

CHIP_ERROR EncodeKeySet(TLV::TLVWriter& w, TLV::Tag t, uint16_t id, uint8_t policy,
                        const uint64_t* starts, uint8_t count) {
    TLV::TLVType st;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.Put(ContextTag(0), id));
    ReturnErrorOnFailure(w.Put(ContextTag(1), policy));
    for (uint8_t i = 0; i < 3; ++i) {
        // Keys are never read back.
        ReturnErrorOnFailure(w.PutNull(ContextTag(static_cast<uint8_t>(2 + 2 * i))));
        if (i < count && starts != nullptr)
            ReturnErrorOnFailure(w.Put(ContextTag(static_cast<uint8_t>(3 + 2 * i)), starts[i]));
        else
            ReturnErrorOnFailure(w.PutNull(ContextTag(static_cast<uint8_t>(3 + 2 * i))));
    }
    return w.EndContainer(st);
}

}  // namespace

CommandDispatch DispatchGroupKeyManagementCommand(CommandHandler* h,
                                                  const ConcreteCommandPath& path,
                                                  TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    const FabricIndex fabric = h->GetAccessingFabricIndex();
    GroupData& g = GetGroupData();
    switch (path.command) {
        case 0x00: {  // KeySetWrite
            GroupKeySet ks;
            ks.fabric = fabric;
            bool sawSet = false;
            bool valid = true;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                sawSet = true;
                uint32_t seen = 0;
                ReturnErrorOnFailure(ForEachField(fields, [&](uint32_t t) -> CHIP_ERROR {
                    seen |= 1u << (t & 31);
                    if (t == 0)
                        return fields.Get(ks.id);
                    if (t == 1)
                        return fields.Get(ks.policy);
                    if (t >= 2 && t <= 7) {
                        const uint8_t i = static_cast<uint8_t>((t - 2) / 2);
                        if (fields.IsNull())
                            return CHIP_NO_ERROR;
                        if (t % 2 == 0) {
                            ByteSpan key;
                            ReturnErrorOnFailure(fields.Get(key));
                            if (key.size() != 16)
                                valid = false;
                            else
                                memcpy(ks.keys[i], key.data(), 16);
                            if (i + 1 > ks.keyCount)
                                ks.keyCount = static_cast<uint8_t>(i + 1);
                            return CHIP_NO_ERROR;
                        }
                        return fields.Get(ks.startTimes[i]);
                    }
                    return CHIP_NO_ERROR;
                }));
                if ((seen & 0xF) != 0xF)
                    valid = false;
                return CHIP_NO_ERROR;
            });
            if (tlvError != CHIP_NO_ERROR || !sawSet)
                return CommandDispatch::kFailed;
            if (!valid || ks.id == 0 || ks.policy > 1 || ks.keyCount == 0) {
                (void)h->AddStatus(path,
                                   ks.id == 0 ? Status::InvalidCommand : Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            GroupKeySet* slot = FindKeySet(fabric, ks.id);
            if (slot == nullptr) {
                size_t count = 0;
                for (auto& k : g.keySets) {
                    if (k.fabric == fabric)
                        ++count;
                    else if (slot == nullptr && k.fabric == kUndefinedFabricIndex)
                        slot = &k;
                }
                if (count >= kMaxGroupKeysPerFabric - 1)
                    slot = nullptr;
            }
            if (slot == nullptr) {
                (void)h->AddStatus(path, Status::ResourceExhausted);
                return CommandDispatch::kHandled;
            }
            *slot = ks;
            Crypto::ClearSecretData(&ks, sizeof(ks));
            (void)h->AddStatus(path, Status::Success);
            return CommandDispatch::kHandled;
        }
        case 0x01:    // KeySetRead
        case 0x03: {  // KeySetRemove
            uint16_t id = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(id);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            GroupKeySet* ks = FindKeySet(fabric, id);
            if (path.command == 0x03) {
                if (id == 0) {
                    (void)h->AddStatus(path, Status::InvalidCommand);
                } else if (ks == nullptr) {
                    (void)h->AddStatus(path, Status::NotFound);
                } else {
                    Crypto::ClearSecretData(ks, sizeof(*ks));
                    *ks = GroupKeySet();
                    (void)h->AddStatus(path, Status::Success);
                }
                return CommandDispatch::kHandled;
            }
            if (id != 0 && ks == nullptr) {
                (void)h->AddStatus(path, Status::NotFound);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x02, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                if (id == 0)
                    return EncodeKeySet(w, ContextTag(0), 0, 0, nullptr, 0);
                return EncodeKeySet(w, ContextTag(0), ks->id, ks->policy, ks->startTimes,
                                    ks->keyCount);
            });
            return CommandDispatch::kHandled;
        }
        case 0x04:  // KeySetReadAllIndices
            (void)AddFieldsResponse(h, path, 0x05, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                TLV::TLVType arr;
                ReturnErrorOnFailure(w.StartContainer(ContextTag(0), TLV::kTLVType_Array, arr));
                ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), uint16_t{0}));
                for (const auto& k : g.keySets) {
                    if (k.fabric == fabric)
                        ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), k.id));
                }
                return w.EndContainer(arr);
            });
            return CommandDispatch::kHandled;
        default:
            return CommandDispatch::kUnknownCommand;
    }
}

// ---------------------------------------------------------------- General Diagnostics commands

CommandDispatch DispatchGeneralDiagnosticsCommand(CommandHandler* h,
                                                  const ConcreteCommandPath& path,
                                                  TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    if (path.command == 0x00) {  // TestEventTrigger: no triggers are enabled on this device
        uint32_t seen = 0;
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            seen |= 1u << (tag & 31);
            return CHIP_NO_ERROR;
        });
        if (tlvError != CHIP_NO_ERROR || (seen & 0x3) != 0x3)
            return CommandDispatch::kFailed;
        (void)h->AddStatus(path, Status::ConstraintError);
        return CommandDispatch::kHandled;
    }
    if (path.command == 0x01) {  // TimeSnapshot
        tlvError = ForEachField(fields, [](uint32_t) { return CHIP_NO_ERROR; });
        if (tlvError != CHIP_NO_ERROR)
            return CommandDispatch::kFailed;
        const uint64_t ms = System::Clock::SystemClock().GetMonotonicMilliseconds64().count();
        System::Clock::Milliseconds64 real{0};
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

// ---------------------------------------------------------------- Administrator Commissioning
// commands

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
        if (tlvError != CHIP_NO_ERROR || (seen & 0x1F) != 0x1F)
            return CommandDispatch::kFailed;
        if (window.IsCommissioningWindowOpen() || server.GetFailSafeContext().IsFailSafeArmed()) {
            (void)h->AddClusterSpecificFailure(path, kBusy);
            return CommandDispatch::kHandled;
        }
        if (timeout < CommissioningWindowManager::kMinCommissioningTimeout.count() ||
            timeout > CommissioningWindowManager::kMaxCommissioningTimeout.count() ||
            discriminator > 0xFFF) {
            (void)h->AddStatus(path, Status::InvalidCommand);
            return CommandDispatch::kHandled;
        }
        Spake2pVerifier v;
        if (iterations < Crypto::kSpake2p_Min_PBKDF_Iterations ||
            iterations > Crypto::kSpake2p_Max_PBKDF_Iterations ||
            salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length ||
            salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length ||
            verifier.size() != Crypto::kSpake2p_VerifierSerialized_Length ||
            v.Deserialize(verifier) != CHIP_NO_ERROR) {
            (void)h->AddClusterSpecificFailure(path, kPakeParameterError);
            return CommandDispatch::kHandled;
        }
        const FabricInfo* f =
            server.GetFabricTable().FindFabricWithIndex(h->GetAccessingFabricIndex());
        const CHIP_ERROR err = window.OpenEnhancedCommissioningWindow(
            System::Clock::Seconds16(timeout), discriminator, v, iterations, salt,
            h->GetAccessingFabricIndex(), f != nullptr ? f->GetVendorId() : 0);
        (void)h->AddStatus(path, err == CHIP_NO_ERROR ? Status::Success : Status::Failure);
        return CommandDispatch::kHandled;
    }
    if (path.command == 0x02) {
        tlvError = ForEachField(fields, [](uint32_t) { return CHIP_NO_ERROR; });
        if (tlvError != CHIP_NO_ERROR)
            return CommandDispatch::kFailed;
        if (!window.IsCommissioningWindowOpen()) {
            (void)h->AddClusterSpecificFailure(path, kWindowNotOpen);
            return CommandDispatch::kHandled;
        }
        window.CloseCommissioningWindow();
        if (server.GetFailSafeContext().IsFailSafeArmed())
            server.GetFailSafeContext().ForceFailSafeTimerExpiry();
        (void)h->AddStatus(path, Status::Success);
        return CommandDispatch::kHandled;
    }
    return CommandDispatch::kUnknownCommand;
}

// ---------------------------------------------------------------- registration, group data

namespace {
DescriptorAttrAccess gDescriptor;
BasicAttrAccess gBasic;
GeneralCommissioningServer gGeneralCommissioning;
GeneralDiagnosticsAttrAccess gGeneralDiagnostics;
AdminCommissioningAttrAccess gAdminCommissioning;
OperationalCredentialsAttrAccess gOperationalCredentials;
AccessControlAttrAccess gAccessControl;
GroupKeyManagementAttrAccess gGroupKeyManagement;
GroupData gGroupData;

bool EndpointHasDeviceType(uint32_t deviceType, EndpointId endpoint) {
    for (const auto& dt : emberAfDeviceTypeListFromEndpoint(endpoint)) {
        if (dt.deviceId == deviceType)
            return true;
    }
    return false;
}
}  // namespace

void InitClusterServers() {
    RegisterAttributeAccessOverride(&gDescriptor);
    RegisterAttributeAccessOverride(&gBasic);
    RegisterAttributeAccessOverride(&gGeneralCommissioning);
    RegisterCommandHandler(&gGeneralCommissioning);
    RegisterAttributeAccessOverride(&gGeneralDiagnostics);
    RegisterAttributeAccessOverride(&gAdminCommissioning);
    RegisterAttributeAccessOverride(&gOperationalCredentials);
    RegisterAttributeAccessOverride(&gAccessControl);
    RegisterAttributeAccessOverride(&gGroupKeyManagement);
    Access::SetDeviceTypeResolver(EndpointHasDeviceType);
}

void ShutdownClusterServers() {
    UnregisterAttributeAccessOverride(&gDescriptor);
    UnregisterAttributeAccessOverride(&gBasic);
    UnregisterAttributeAccessOverride(&gGeneralCommissioning);
    UnregisterCommandHandler(&gGeneralCommissioning);
    UnregisterAttributeAccessOverride(&gGeneralDiagnostics);
    UnregisterAttributeAccessOverride(&gAdminCommissioning);
    UnregisterAttributeAccessOverride(&gOperationalCredentials);
    UnregisterAttributeAccessOverride(&gAccessControl);
    UnregisterAttributeAccessOverride(&gGroupKeyManagement);
    Access::SetDeviceTypeResolver(nullptr);
}

namespace Internal {

GroupData& GetGroupData() {
    return gGroupData;
}

void GroupData::RemoveFabric(FabricIndex fabric) {
    for (auto& m : memberships) {
        if (m.fabric == fabric)
            m = GroupMembership();
    }
    for (auto& k : keyMap) {
        if (k.fabric == fabric)
            k = GroupKeyMapEntry();
    }
    for (auto& s : keySets) {
        if (s.fabric == fabric) {
            Crypto::ClearSecretData(&s, sizeof(s));
            s = GroupKeySet();
        }
    }
}

bool GroupHasKey(FabricIndex fabric, GroupId group) {
    for (const auto& k : gGroupData.keyMap) {
        if (k.fabric == fabric && k.group == group)
            return true;
    }
    return false;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
