// Basic Information: the device's identity from the providers, the stored location.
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

// Answers identity reads by asking the device instance provider for vendor and product data and
// the configuration manager for software version, unique ID and country code. Values are fetched
// on every read and not cached here. Missing provider data mostly becomes 0 or an empty string, so
// one absent item does not fail the read. The country code is the one attribute that can be
// written here, and it is stored through the configuration manager.
constexpr uint16_t kDataModelRevision = 17;
constexpr uint32_t kMatterVersion = 0x01030000;  // Matter 1.3, Basic Information attribute 0x0015

// Takes a pointer to one of the provider's string getters, so one body serves all the text
// attributes. A missing provider or a failing getter gives an empty string, and the read still
// succeeds.
CHIP_ERROR EncodeText(AttributeValueEncoder& enc,
                      CHIP_ERROR (DeviceLayer::DeviceInstanceInfoProvider::*get)(char*, size_t)) {
    auto* p = DeviceLayer::GetDeviceInstanceInfoProvider();
    // Room for 256 characters and the terminator that strlen relies on.
    char buf[257] = {};
    if (p == nullptr || (p->*get)(buf, sizeof(buf)) != CHIP_NO_ERROR)
        buf[0] = '\0';
    return enc.Encode(CharSpan(buf, strlen(buf)));
}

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
                // The initial 0 is what gets reported when there is no provider; the getter's
                // result is ignored. The other numeric attributes follow the same pattern.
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
                // Two letters and a terminator. Unlike the other text attributes, a failure here
                // is returned to the caller instead of becoming an empty string.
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
                // The zero fill keeps strlen within the buffer if the getter fails without
                // writing, and the value is then empty.
                char buf[65] = {};
                (void)cfg.GetSoftwareVersionString(buf, sizeof(buf));
                return enc.Encode(CharSpan(buf, strlen(buf)));
            }
            case 0x000B: {
                uint16_t y = 0;
                uint8_t m = 0, d = 0;
                char buf[17] = {};
                // The date is year, month and day with leading zeros, so 7 March 2024 becomes
                // 20240307. Without a provider or a known date the string stays empty.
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
                // This value is a structure, so it is written directly with the tag the encoder
                // supplies instead of going through Encode.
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
                // Success without encoding anything leaves the attribute to be answered from the
                // stored value.
                return CHIP_NO_ERROR;  // stored
        }
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0006)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        CharSpan cc;
        VerifyOrReturnError(dec.Reader().Get(cc) == CHIP_NO_ERROR,
                            ChipErrorForStatus(Status::InvalidDataType));
        // Exactly two characters are accepted: US passes, while USA or an empty string gets
        // ConstraintError. Only the length is checked, not whether the code exists.
        VerifyOrReturnError(cc.size() == 2, ChipErrorForStatus(Status::ConstraintError));
        // Storing comes before the change report, so a failed store returns early and subscribers
        // are not told of a change that did not happen.
        ReturnErrorOnFailure(
            DeviceLayer::ConfigurationMgr().StoreCountryCode(cc.data(), cc.size()));
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

}  // namespace

namespace Internal {

// The handler is a function-local static, constructed on the first call and valid until exit.
AttributeAccessInterface& BasicInformationAccess() {
    static BasicAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
