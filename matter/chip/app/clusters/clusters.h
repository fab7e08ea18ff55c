// The cluster servers of the device: their command decoders and handlers (for the generated
// dispatch), their attribute accessors, and the server objects the application uses (On/Off,
// Identify). Stack thread only.
#pragma once
#include <cstdint>
#include <optional>

#include "chip/app/data_model.h"
#include "chip/system/layer.h"

namespace chip::app::Clusters {

namespace Ids {
inline constexpr ClusterId kIdentify = 0x0003;
inline constexpr ClusterId kGroups = 0x0004;
inline constexpr ClusterId kOnOff = 0x0006;
inline constexpr ClusterId kDescriptor = 0x001D;
inline constexpr ClusterId kAccessControl = 0x001F;
inline constexpr ClusterId kBasicInformation = 0x0028;
inline constexpr ClusterId kGeneralCommissioning = 0x0030;
inline constexpr ClusterId kGeneralDiagnostics = 0x0033;
inline constexpr ClusterId kAdministratorCommissioning = 0x003C;
inline constexpr ClusterId kOperationalCredentials = 0x003E;
inline constexpr ClusterId kGroupKeyManagement = 0x003F;
}  // namespace Ids

// Decoders and handlers of each cluster's commands; the generated dispatch reports the result
// with FinishClusterDispatch. tlvError: why the fields did not decode.
using ClusterCommandDispatch = CommandDispatch (*)(CommandHandler* handler,
                                                   const ConcreteCommandPath& path,
                                                   TLV::TLVReader& fields, CHIP_ERROR& tlvError);
CommandDispatch DispatchIdentifyCommand(CommandHandler*, const ConcreteCommandPath&,
                                        TLV::TLVReader&, CHIP_ERROR&);
CommandDispatch DispatchGroupsCommand(CommandHandler*, const ConcreteCommandPath&, TLV::TLVReader&,
                                      CHIP_ERROR&);
CommandDispatch DispatchOnOffCommand(CommandHandler*, const ConcreteCommandPath&, TLV::TLVReader&,
                                     CHIP_ERROR&);
CommandDispatch DispatchGeneralDiagnosticsCommand(CommandHandler*, const ConcreteCommandPath&,
                                                  TLV::TLVReader&, CHIP_ERROR&);
CommandDispatch DispatchAdministratorCommissioningCommand(CommandHandler*,
                                                          const ConcreteCommandPath&,
                                                          TLV::TLVReader&, CHIP_ERROR&);
CommandDispatch DispatchOperationalCredentialsCommand(CommandHandler*, const ConcreteCommandPath&,
                                                      TLV::TLVReader&, CHIP_ERROR&);
CommandDispatch DispatchGroupKeyManagementCommand(CommandHandler*, const ConcreteCommandPath&,
                                                  TLV::TLVReader&, CHIP_ERROR&);

// Registers the servers' attribute access and their own command handlers (General
// Commissioning); the server calls it before the data model starts.
void InitClusterServers();
void ShutdownClusterServers();

// Stored attributes of the model, by cluster.
namespace OnOff::Attributes {
Status GetOnOff(EndpointId endpoint, bool& value);
Status SetOnOff(EndpointId endpoint, bool value);
Status GetGlobalSceneControl(EndpointId endpoint, bool& value);
Status SetGlobalSceneControl(EndpointId endpoint, bool value);
Status GetOnTime(EndpointId endpoint, uint16_t& value);
Status SetOnTime(EndpointId endpoint, uint16_t value);
Status GetOffWaitTime(EndpointId endpoint, uint16_t& value);
Status SetOffWaitTime(EndpointId endpoint, uint16_t value);
// nullopt: null (the previous state at start).
Status GetStartUpOnOff(EndpointId endpoint, std::optional<uint8_t>& value);
Status SetStartUpOnOff(EndpointId endpoint, uint8_t value);
Status SetStartUpOnOffNull(EndpointId endpoint);
Status GetFeatureMap(EndpointId endpoint, uint32_t& value);
}  // namespace OnOff::Attributes

namespace Identify::Attributes {
Status GetIdentifyTime(EndpointId endpoint, uint16_t& value);
Status SetIdentifyTime(EndpointId endpoint, uint16_t value);
Status SetIdentifyType(EndpointId endpoint, uint8_t value);
}  // namespace Identify::Attributes

namespace Groups::Attributes {
Status SetNameSupport(EndpointId endpoint, uint8_t value);
Status SetFeatureMap(EndpointId endpoint, uint32_t value);
}  // namespace Groups::Attributes

namespace GeneralCommissioning::Attributes {
Status GetBreadcrumb(EndpointId endpoint, uint64_t& value);
Status SetBreadcrumb(EndpointId endpoint, uint64_t value);
}  // namespace GeneralCommissioning::Attributes

// StartUpOnOff values.
enum class StartUpOnOffEnum : uint8_t { kOff = 0, kOn = 1, kToggle = 2 };

}  // namespace chip::app::Clusters

// The On/Off cluster's logic (commands, start-up behaviour, timed off).
class OnOffServer {
  public:
    static OnOffServer& Instance();
    // command: 0 Off, 1 On, 2 Toggle.
    chip::app::Status setOnOffValue(chip::EndpointId endpoint, chip::CommandId command,
                                    bool initiatedByLevelChange);
    chip::app::Status getOnOffValue(chip::EndpointId endpoint, bool* value);
    void initOnOffServer(chip::EndpointId endpoint);
    void shutdownOnOffServer(chip::EndpointId endpoint);
    bool onWithTimedOffCommand(chip::EndpointId endpoint, uint8_t control, uint16_t onTime,
                               uint16_t offWaitTime);

  private:
    static void OnTick(chip::System::Layer* layer, void* self);
    chip::EndpointId mTimedEndpoint = chip::kInvalidEndpointId;
};

// The Identify cluster's server object of one endpoint.
struct Identify {
    using onIdentifyStartCb = void (*)(Identify*);
    using onIdentifyStopCb = void (*)(Identify*);
    using onEffectIdentifierCb = void (*)(Identify*);

    enum class IdentifyTypeEnum : uint8_t {
        kNone = 0,
        kLightOutput = 1,
        kVisibleIndicator = 2,
        kAudibleBeep = 3,
        kDisplay = 4,
        kActuator = 5,
    };
    enum class EffectIdentifierEnum : uint8_t {
        kBlink = 0x00,
        kBreathe = 0x01,
        kOkay = 0x02,
        kChannelChange = 0x0B,
        kFinishEffect = 0xFE,
        kStopEffect = 0xFF,
    };
    enum class EffectVariantEnum : uint8_t { kDefault = 0 };

    // Registers itself for the endpoint (one object per endpoint; static storage).
    Identify(chip::EndpointId endpoint, onIdentifyStartCb onStart, onIdentifyStopCb onStop,
             IdentifyTypeEnum type, onEffectIdentifierCb onEffect = nullptr,
             EffectIdentifierEnum effect = EffectIdentifierEnum::kBlink,
             EffectVariantEnum variant = EffectVariantEnum::kDefault);
    ~Identify();
    Identify(const Identify&) = delete;
    Identify& operator=(const Identify&) = delete;

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart;
    onIdentifyStopCb mOnIdentifyStop;
    IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    EffectIdentifierEnum mCurrentEffectIdentifier;
    EffectVariantEnum mEffectVariant;
    bool mActive = false;
    Identify* next = nullptr;
};

// Cluster functions of the tables.
void emberAfIdentifyClusterServerInitCallback(chip::EndpointId endpoint);
void MatterIdentifyClusterServerAttributeChangedCallback(
    const chip::app::ConcreteAttributePath& path);
void emberAfGroupsClusterServerInitCallback(chip::EndpointId endpoint);
void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint);
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint);
// Whether the endpoint is identifying now (AddGroupIfIdentifying).
bool emberAfIsIdentifying(chip::EndpointId endpoint);
