// Accessors of the stored attributes, and the application-endpoint clusters: On/Off, Identify,
// Groups.
#include <cstring>

#include "chip/app/clusters/cluster_util.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/platform/configuration.h"

namespace chip::app::Clusters {

using namespace Internal;

namespace {

// Gives typed access to stored attributes and runs the On/Off, Identify and Groups commands on top
// of it. The accessors convert between integers and the little-endian bytes of the attribute
// store. The dispatchers decode the fields, check that the required ones came, and then answer or
// return kFailed or kUnknownCommand. On/Off and Identify keep their countdowns in attributes and
// advance them with system timers, where each Identify step depends on the attribute-changed
// callback to arm the next. Groups works on the tables from GetGroupData and saves them with
// Store.
template <typename T>
Status GetUnsigned(EndpointId e, ClusterId c, AttributeId a, T& out) {
    uint8_t buf[8] = {};
    const Status s = emberAfReadAttribute(e, c, a, buf, sizeof(T));
    // `out` keeps the caller's value on failure. Callers that drop the status count on this, such
    // as the countdown code, which starts its times at 0.
    if (s != Status::Success)
        return s;
    // Assembled from the lowest byte up, so the host's byte order does not matter: 0x2C, 0x01
    // gives 0x012C, which is 300.
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(buf[i]) << (8 * i);
    out = static_cast<T>(v);
    return Status::Success;
}

// Lays the value out lowest byte first, the reverse of GetUnsigned: 300 becomes 0x2C, 0x01. The
// write call gets no length, so `type` has to agree with the width of T.
template <typename T>
Status SetUnsigned(EndpointId e, ClusterId c, AttributeId a, T v, EmberAfAttributeType type) {
    uint8_t buf[8] = {};
    for (size_t i = 0; i < sizeof(T); ++i)
        buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return emberAfWriteAttribute(e, c, a, buf, type);
}

// Differs from GetUnsigned on failure: v is still 0 then, so `out` is overwritten with false.
Status GetBool(EndpointId e, ClusterId c, AttributeId a, bool& out) {
    uint8_t v = 0;
    const Status s = GetUnsigned(e, c, a, v);
    out = v != 0;
    return s;
}

Status SetBool(EndpointId e, ClusterId c, AttributeId a, bool v) {
    return SetUnsigned<uint8_t>(e, c, a, v ? 1 : 0, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}

}  // namespace

namespace OnOff::Attributes {
Status GetOnOff(EndpointId e, bool& v) {
    return GetBool(e, Ids::kOnOff, 0x0000, v);
}
Status SetOnOff(EndpointId e, bool v) {
    return SetBool(e, Ids::kOnOff, 0x0000, v);
}
Status GetGlobalSceneControl(EndpointId e, bool& v) {
    return GetBool(e, Ids::kOnOff, 0x4000, v);
}
Status SetGlobalSceneControl(EndpointId e, bool v) {
    return SetBool(e, Ids::kOnOff, 0x4000, v);
}
Status GetOnTime(EndpointId e, uint16_t& v) {
    return GetUnsigned(e, Ids::kOnOff, 0x4001, v);
}
Status SetOnTime(EndpointId e, uint16_t v) {
    return SetUnsigned(e, Ids::kOnOff, 0x4001, v, ZCL_INT16U_ATTRIBUTE_TYPE);
}
Status GetOffWaitTime(EndpointId e, uint16_t& v) {
    return GetUnsigned(e, Ids::kOnOff, 0x4002, v);
}
Status SetOffWaitTime(EndpointId e, uint16_t v) {
    return SetUnsigned(e, Ids::kOnOff, 0x4002, v, ZCL_INT16U_ATTRIBUTE_TYPE);
}
// The stored byte 0xFF stands for null and comes back as an empty optional. On a failed read v is
// not changed.
Status GetStartUpOnOff(EndpointId e, std::optional<uint8_t>& v) {
    uint8_t raw = 0;
    const Status s = GetUnsigned(e, Ids::kOnOff, 0x4003, raw);
    if (s == Status::Success)
        v = raw == 0xFF ? std::nullopt : std::optional<uint8_t>(raw);
    return s;
}
Status SetStartUpOnOff(EndpointId e, uint8_t v) {
    return SetUnsigned(e, Ids::kOnOff, 0x4003, v, ZCL_ENUM8_ATTRIBUTE_TYPE);
}
// Writes the same 0xFF that GetStartUpOnOff turns into an empty optional, which makes
// initOnOffServer keep the stored state.
Status SetStartUpOnOffNull(EndpointId e) {
    return SetUnsigned<uint8_t>(e, Ids::kOnOff, 0x4003, 0xFF, ZCL_ENUM8_ATTRIBUTE_TYPE);
}
Status GetFeatureMap(EndpointId e, uint32_t& v) {
    return GetUnsigned(e, Ids::kOnOff, Globals::kFeatureMap, v);
}
}  // namespace OnOff::Attributes

namespace Identify::Attributes {
Status GetIdentifyTime(EndpointId e, uint16_t& v) {
    return GetUnsigned(e, Ids::kIdentify, 0x0000, v);
}
Status SetIdentifyTime(EndpointId e, uint16_t v) {
    return SetUnsigned(e, Ids::kIdentify, 0x0000, v, ZCL_INT16U_ATTRIBUTE_TYPE);
}
Status SetIdentifyType(EndpointId e, uint8_t v) {
    return SetUnsigned(e, Ids::kIdentify, 0x0001, v, ZCL_ENUM8_ATTRIBUTE_TYPE);
}
}  // namespace Identify::Attributes

namespace Groups::Attributes {
Status SetNameSupport(EndpointId e, uint8_t v) {
    return SetUnsigned(e, Ids::kGroups, 0x0000, v, ZCL_BITMAP8_ATTRIBUTE_TYPE);
}
Status SetFeatureMap(EndpointId e, uint32_t v) {
    return SetUnsigned(e, Ids::kGroups, Globals::kFeatureMap, v, ZCL_BITMAP32_ATTRIBUTE_TYPE);
}
}  // namespace Groups::Attributes

namespace GeneralCommissioning::Attributes {
Status GetBreadcrumb(EndpointId e, uint64_t& v) {
    return GetUnsigned(e, Ids::kGeneralCommissioning, 0x0000, v);
}
// A 64-bit value fills the 8-byte buffer in SetUnsigned completely; no wider type would fit.
Status SetBreadcrumb(EndpointId e, uint64_t v) {
    return SetUnsigned(e, Ids::kGeneralCommissioning, 0x0000, v, ZCL_INT64U_ATTRIBUTE_TYPE);
}
}  // namespace GeneralCommissioning::Attributes

// ---------------------------------------------------------------- On/Off

namespace {
constexpr uint32_t kLightingFeature = 0x1;

// A feature map that cannot be read counts as no lighting support, so setOnOffValue then skips the
// timing and scene attributes.
bool HasLighting(EndpointId e) {
    uint32_t fm = 0;
    return OnOff::Attributes::GetFeatureMap(e, fm) == Status::Success && (fm & kLightingFeature);
}
}  // namespace

// Cases that break out of the switch share the AddStatus at the end. Those that return earlier,
// for bad fields or an unknown command, add no status.
CommandDispatch DispatchOnOffCommand(CommandHandler* h, const ConcreteCommandPath& path,
                                     TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    OnOffServer& server = OnOffServer::Instance();
    Status s = Status::Success;
    switch (path.command) {
        case 0x00:
        case 0x01:
        case 0x02:
            // The command id is passed on as it is, because setOnOffValue uses the same numbers: 0
            // off, 1 on, 2 toggle.
            s = server.setOnOffValue(path.endpoint, path.command, false);
            break;
        case 0x40: {  // OffWithEffect: effect identifier and variant only shape the fade
            uint32_t seen = 0;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                // The value is read only to prove that it fits a uint8_t and is then dropped.
                uint8_t v;
                ReturnErrorOnFailure(fields.Get(v));
                seen |= 1u << tag;
                return CHIP_NO_ERROR;
            });
            if (tlvError != CHIP_NO_ERROR || (seen & 0x3) != 0x3)
                return CommandDispatch::kFailed;
            bool gsc = true;
            (void)OnOff::Attributes::GetGlobalSceneControl(path.endpoint, gsc);
            // Done here because the off path of setOnOffValue leaves this attribute alone. Turning
            // the light on sets it again.
            if (gsc)
                (void)OnOff::Attributes::SetGlobalSceneControl(path.endpoint, false);
            s = server.setOnOffValue(path.endpoint, 0x00, false);
            break;
        }
        case 0x41: {  // OnWithRecallGlobalScene
            bool gsc = true;
            (void)OnOff::Attributes::GetGlobalSceneControl(path.endpoint, gsc);
            // If the flag is already true the command changes nothing and is still answered with
            // Success.
            if (!gsc) {
                (void)OnOff::Attributes::SetGlobalSceneControl(path.endpoint, true);
                s = server.setOnOffValue(path.endpoint, 0x01, false);
            }
            break;
        }
        case 0x42: {  // OnWithTimedOff
            uint8_t control = 0;
            uint16_t onTime = 0, offWait = 0;
            uint32_t seen = 0;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                seen |= 1u << tag;
                switch (tag) {
                    case 0:
                        return fields.Get(control);
                    case 1:
                        return fields.Get(onTime);
                    case 2:
                        return fields.Get(offWait);
                    default:
                        return CHIP_NO_ERROR;
                }
            });
            if (tlvError != CHIP_NO_ERROR || (seen & 0x7) != 0x7)
                return CommandDispatch::kFailed;
            // The highest accepted time is 0xFFFE, in tenths of a second. The result of
            // onWithTimedOffCommand is dropped, so a request it declines because the light is off
            // is also answered with Success.
            if (onTime == 0xFFFF || offWait == 0xFFFF) {
                s = Status::ConstraintError;
                break;
            }
            (void)server.onWithTimedOffCommand(path.endpoint, control, onTime, offWait);
            break;
        }
        default:
            return CommandDispatch::kUnknownCommand;
    }
    (void)h->AddStatus(path, s);
    return CommandDispatch::kHandled;
}

// ---------------------------------------------------------------- Identify

namespace {

::Identify* gIdentifies = nullptr;

::Identify* FindIdentify(EndpointId e) {
    // The constructor puts new objects at the head, so if two share an endpoint, the one built
    // last is found.
    for (::Identify* p = gIdentifies; p != nullptr; p = p->next) {
        if (p->mEndpoint == e)
            return p;
    }
    return nullptr;
}

// One second of the countdown. With IdentifyTime at 2, the first tick writes 1 and the callback
// arms another timer; the second writes 0 and the callback stops identification.
void IdentifyTick(System::Layer* layer, void* ctx) {
    auto* id = static_cast<::Identify*>(ctx);
    uint16_t t = 0;
    // A time of 0 means that identification has already ended, and returning without a write
    // breaks the chain of timers. The test also keeps t - 1 from wrapping to 65535.
    if (Identify::Attributes::GetIdentifyTime(id->mEndpoint, t) != Status::Success || t == 0)
        return;
    // Writing the attribute runs the attribute-changed callback, which re-arms or stops.
    (void)Identify::Attributes::SetIdentifyTime(id->mEndpoint, static_cast<uint16_t>(t - 1));
    (void)layer;
}

void StartStopIdentify(::Identify* id, bool start) {
    // The handlers run only when mActive changes. The attribute-changed callback asks for a start
    // on every tick, so without this test the start handler would run once a second.
    if (start && !id->mActive) {
        id->mActive = true;
        if (id->mOnIdentifyStart != nullptr)
            id->mOnIdentifyStart(id);
    } else if (!start && id->mActive) {
        id->mActive = false;
        if (id->mOnIdentifyStop != nullptr)
            id->mOnIdentifyStop(id);
    }
}

}  // namespace

}  // namespace chip::app::Clusters

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;

// One object serves all endpoints. It is built on the first call and is also the context of the
// OnTick timer.
OnOffServer& OnOffServer::Instance() {
    static OnOffServer instance;
    return instance;
}

Status OnOffServer::getOnOffValue(EndpointId endpoint, bool* value) {
    if (value == nullptr)
        return Status::Failure;
    return OnOff::Attributes::GetOnOff(endpoint, *value);
}

Status OnOffServer::setOnOffValue(EndpointId endpoint, CommandId command,
                                  bool initiatedByLevelChange) {
    (void)initiatedByLevelChange;
    // Reading the current value first serves toggle and lets the write below be skipped when
    // nothing changes.
    bool current = false;
    Status s = OnOff::Attributes::GetOnOff(endpoint, current);
    if (s != Status::Success)
        return s;
    bool next = current;
    if (command == 0x00)
        next = false;
    else if (command == 0x01)
        next = true;
    else if (command == 0x02)
        next = !current;
    else
        return Status::UnsupportedCommand;
    // A repeated on or off does not write the attribute again, but the lighting steps below still
    // run.
    if (next != current) {
        s = OnOff::Attributes::SetOnOff(endpoint, next);
        if (s != Status::Success)
            return s;
    }
    // Turning on sets GlobalSceneControl and, if no OnTime is running, clears OffWaitTime. Turning
    // off clears OnTime but leaves OffWaitTime, so a light switched off by hand during a timed on
    // still has its wait counted down by OnTick.
    if (HasLighting(endpoint)) {
        if (next) {
            uint16_t onTime = 0;
            if (OnOff::Attributes::GetOnTime(endpoint, onTime) == Status::Success && onTime == 0)
                (void)OnOff::Attributes::SetOffWaitTime(endpoint, 0);
            (void)OnOff::Attributes::SetGlobalSceneControl(endpoint, true);
        } else {
            (void)OnOff::Attributes::SetOnTime(endpoint, 0);
        }
    }
    return Status::Success;
}

// Returns false only when bit 0 of `control` asks for a light that is already on and it is off;
// nothing is changed then. Otherwise the times are merged with those still running and the tick
// timer is started.
bool OnOffServer::onWithTimedOffCommand(EndpointId endpoint, uint8_t control, uint16_t onTime,
                                        uint16_t offWaitTime) {
    bool on = false;
    (void)OnOff::Attributes::GetOnOff(endpoint, on);
    // Accept-only-when-on.
    if ((control & 0x01) && !on)
        return false;
    uint16_t currentOffWait = 0, currentOnTime = 0;
    (void)OnOff::Attributes::GetOffWaitTime(endpoint, currentOffWait);
    (void)OnOff::Attributes::GetOnTime(endpoint, currentOnTime);
    // The light is off and still waiting, so it stays off and the wait can only get shorter: with
    // 50 left, a request for 30 gives 30 and one for 80 leaves 50. In the other branch OnTime can
    // only grow: with 100 left, a request for 60 keeps 100.
    if (currentOffWait > 0 && !on) {
        (void)OnOff::Attributes::SetOffWaitTime(
            endpoint, offWaitTime < currentOffWait ? offWaitTime : currentOffWait);
    } else {
        (void)OnOff::Attributes::SetOnTime(endpoint,
                                           onTime > currentOnTime ? onTime : currentOnTime);
        (void)OnOff::Attributes::SetOffWaitTime(endpoint, offWaitTime);
        // The attribute is set directly. With lighting support, setOnOffValue would also set
        // GlobalSceneControl and, if OnTime is 0, clear the OffWaitTime just written.
        if (!on)
            (void)OnOff::Attributes::SetOnOff(endpoint, true);
    }
    // OnTick receives only the server object, so the endpoint is remembered here. Starting a timer
    // again with the same callback and context replaces the pending one, so repeated commands do
    // not speed up the countdown.
    mTimedEndpoint = endpoint;
    (void)Server::GetInstance().GetSystemLayer().StartTimer(System::Clock::Milliseconds32(100),
                                                            OnTick, this);
    return true;
}

// OnTime and OffWaitTime count down in tenths of a second.
void OnOffServer::OnTick(System::Layer* layer, void* self) {
    auto* s = static_cast<OnOffServer*>(self);
    const EndpointId e = s->mTimedEndpoint;
    // The state is read afresh on each tick, so changes made by commands in between take effect on
    // the next one.
    bool on = false;
    uint16_t onTime = 0, offWait = 0;
    (void)OnOff::Attributes::GetOnOff(e, on);
    (void)OnOff::Attributes::GetOnTime(e, onTime);
    (void)OnOff::Attributes::GetOffWaitTime(e, offWait);
    bool again = false;
    // With OnTime 2 and OffWaitTime 3, the first tick leaves 1, the second switches the light off,
    // and three more bring the wait to 0, after which no timer is started. A light that is on with
    // OnTime 0 matches neither branch, which also ends the ticking.
    if (on && onTime > 0) {
        (void)OnOff::Attributes::SetOnTime(e, --onTime);
        if (onTime == 0) {
            (void)OnOff::Attributes::SetOnOff(e, false);
            again = offWait > 0;
        } else {
            again = true;
        }
    } else if (!on && offWait > 0) {
        (void)OnOff::Attributes::SetOffWaitTime(e, --offWait);
        again = offWait > 0;
    }
    if (again)
        (void)layer->StartTimer(System::Clock::Milliseconds32(100), OnTick, self);
}

void OnOffServer::initOnOffServer(EndpointId endpoint) {
    std::optional<uint8_t> startUp;
    // Null, or an attribute that cannot be read, means that the stored state is kept.
    if (OnOff::Attributes::GetStartUpOnOff(endpoint, startUp) != Status::Success || !startUp)
        return;
    bool stored = false;
    if (OnOff::Attributes::GetOnOff(endpoint, stored) != Status::Success)
        return;
    // Starts from the stored state, so a value the switch does not know changes nothing. A stored
    // on with kToggle becomes off.
    bool next = stored;
    switch (static_cast<StartUpOnOffEnum>(*startUp)) {
        case StartUpOnOffEnum::kOff:
            next = false;
            break;
        case StartUpOnOffEnum::kOn:
            next = true;
            break;
        case StartUpOnOffEnum::kToggle:
            next = !stored;
            break;
    }
    // After a completed software update the stored state stands.
    uint8_t bootReason = 0;
    if (DeviceLayer::GetDiagnosticDataProvider().GetBootReason(bootReason) == CHIP_NO_ERROR &&
        bootReason == 6)
        next = stored;
    // The attribute is written only if the start-up rule gives a different state.
    if (next != stored)
        (void)OnOff::Attributes::SetOnOff(endpoint, next);
}

void OnOffServer::shutdownOnOffServer(EndpointId endpoint) {
    // The single timer is cancelled only if it is working for this endpoint; otherwise another
    // endpoint's countdown would stop. The initialized check comes before the system layer is
    // reached through the server.
    if (mTimedEndpoint == endpoint && Server::GetInstance().IsInitialized())
        Server::GetInstance().GetSystemLayer().CancelTimer(OnTick, this);
}

::Identify::Identify(EndpointId endpoint, onIdentifyStartCb onStart, onIdentifyStopCb onStop,
                     IdentifyTypeEnum type, onEffectIdentifierCb onEffect,
                     EffectIdentifierEnum effect, EffectVariantEnum variant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(onStart),
      mOnIdentifyStop(onStop),
      mIdentifyType(type),
      mOnEffectIdentifier(onEffect),
      mCurrentEffectIdentifier(effect),
      mEffectVariant(variant) {
    // Links the object itself into the list, without a copy, so it must stay at its address while
    // it is in use. It has to exist before the cluster's init callback runs, or its type is not
    // published.
    next = gIdentifies;
    gIdentifies = this;
}

::Identify::~Identify() {
    // Walking the links instead of the objects lets the head and a later element be removed in the
    // same way.
    for (::Identify** p = &gIdentifies; *p != nullptr; p = &(*p)->next) {
        if (*p == this) {
            *p = next;
            break;
        }
    }
}

void emberAfIdentifyClusterServerInitCallback(EndpointId endpoint) {
    // An endpoint without an Identify object keeps whatever type is stored for it.
    if (::Identify* id = FindIdentify(endpoint))
        (void)Clusters::Identify::Attributes::SetIdentifyType(
            endpoint, static_cast<uint8_t>(id->mIdentifyType));
}

void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
    // Only IdentifyTime drives identification. Writes from commands and from IdentifyTick both
    // arrive here, so starting, counting and stopping are decided in one place.
    if (path.attribute != 0x0000)
        return;
    ::Identify* id = FindIdentify(path.endpoint);
    if (id == nullptr)
        return;
    // Stays 0 if the read fails, which is then treated as a stop.
    uint16_t t = 0;
    (void)Clusters::Identify::Attributes::GetIdentifyTime(path.endpoint, t);
    System::Layer& layer = Server::GetInstance().GetSystemLayer();
    if (t > 0) {
        // On later ticks this call does nothing because identification is already active. Starting
        // the timer replaces a pending one, so a new time written halfway through a second gets a
        // full second before its first step.
        StartStopIdentify(id, true);
        (void)layer.StartTimer(System::Clock::Milliseconds32(1000), IdentifyTick, id);
    } else {
        // Cancelling needs the same callback and object as StartTimer did. It comes before the
        // stop handler, so no old tick is pending when that runs.
        layer.CancelTimer(IdentifyTick, id);
        StartStopIdentify(id, false);
    }
}

// Goes by the attribute and not by mActive, so it also answers for endpoints without an Identify
// object. A failed read means not identifying.
bool emberAfIsIdentifying(EndpointId endpoint) {
    uint16_t t = 0;
    return Clusters::Identify::Attributes::GetIdentifyTime(endpoint, t) == Status::Success && t > 0;
}

namespace chip::app::Clusters {

CommandDispatch DispatchIdentifyCommand(CommandHandler* h, const ConcreteCommandPath& path,
                                        TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    // Writing the attribute is all that this command does; the attribute-changed callback starts
    // or stops the identification. The status of the write is the answer.
    if (path.command == 0x00) {
        uint16_t t = 0;
        bool seen = false;
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            if (tag != 0)
                return CHIP_NO_ERROR;
            seen = true;
            return fields.Get(t);
        });
        if (tlvError != CHIP_NO_ERROR || !seen)
            return CommandDispatch::kFailed;
        (void)h->AddStatus(path, Identify::Attributes::SetIdentifyTime(path.endpoint, t));
        return CommandDispatch::kHandled;
    }
    if (path.command == 0x40) {
        uint8_t effect = 0, variant = 0;
        uint32_t seen = 0;
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            seen |= 1u << tag;
            return tag == 0 ? fields.Get(effect) : tag == 1 ? fields.Get(variant) : CHIP_NO_ERROR;
        });
        if (tlvError != CHIP_NO_ERROR || (seen & 0x3) != 0x3)
            return CommandDispatch::kFailed;
        ::Identify* id = FindIdentify(path.endpoint);
        using E = ::Identify::EffectIdentifierEnum;
        // Both values are checked before the object is looked at, so an unknown effect or a
        // variant other than 0 is refused even on an endpoint that has no Identify object.
        const bool known = effect == 0x00 || effect == 0x01 || effect == 0x02 || effect == 0x0B ||
                           effect == 0xFE || effect == 0xFF;
        if (!known || variant != 0) {
            (void)h->AddStatus(path, Status::ConstraintError);
            return CommandDispatch::kHandled;
        }
        // Without an object there is nothing to show, and the command is still answered with
        // Success.
        if (id != nullptr) {
            // Stored before the handler is called, because the handler is given only the object
            // and has to find the effect there.
            id->mCurrentEffectIdentifier = static_cast<E>(effect);
            id->mEffectVariant = ::Identify::EffectVariantEnum::kDefault;
            // Both values end identification at once. The explicit stop covers the case where the
            // attribute write did not lead to one, and mActive keeps the stop handler from running
            // twice.
            if (effect == 0xFE || effect == 0xFF) {
                (void)Identify::Attributes::SetIdentifyTime(path.endpoint, 0);
                StartStopIdentify(id, false);
            } else if (id->mOnEffectIdentifier != nullptr) {
                id->mOnEffectIdentifier(id);
            } else {
                // No effect handler: a short identify stands in for the effect.
                (void)Identify::Attributes::SetIdentifyTime(path.endpoint, 1);
            }
        }
        (void)h->AddStatus(path, Status::Success);
        return CommandDispatch::kHandled;
    }
    return CommandDispatch::kUnknownCommand;
}

// ---------------------------------------------------------------- Groups

namespace {

// A membership is identified by fabric, endpoint and group together, so one group on two endpoints
// takes two slots. The result points into the shared table.
GroupMembership* FindMembership(FabricIndex f, EndpointId e, GroupId g) {
    for (auto& m : GetGroupData().memberships) {
        if (m.fabric == f && m.endpoint == e && m.group == g)
            return &m;
    }
    return nullptr;
}

// Adds a membership or renames an existing one, then saves. The checks run before the table is
// touched, so a refused request changes nothing.
Status AddGroup(FabricIndex f, EndpointId e, GroupId g, CharSpan name) {
    // The length limit is what keeps the copy and the terminator below inside m->name.
    if (g == 0 || name.size() > kMaxGroupNameLength)
        return Status::ConstraintError;
    // The fabric must have mapped the group to a key set through the group key map first.
    if (!GroupHasKey(f, g))
        return Status::UnsupportedAccess;
    GroupMembership* m = FindMembership(f, e, g);
    // An existing membership is reused and only its name changes, so it needs no free slot and
    // works even when the fabric is at its limit.
    if (m == nullptr) {
        size_t count = 0;
        for (auto& x : GetGroupData().memberships) {
            if (x.fabric == f)
                ++count;
            else if (m == nullptr && x.fabric == kUndefinedFabricIndex)
                m = &x;
        }
        // The count covers all endpoints of the fabric. With a maximum of 4, a fifth membership is
        // refused wherever it is, even if the table has free slots.
        if (count >= kMaxGroupsPerFabric || m == nullptr)
            return Status::ResourceExhausted;
    }
    m->fabric = f;
    m->endpoint = e;
    m->group = g;
    if (!name.empty())  // an empty name is a null span
        memcpy(m->name, name.data(), name.size());
    // Ends the new name in front of any leftover of a longer old one: writing Lamp over Kitchen
    // puts the terminator at index 4. An empty name becomes an empty string.
    m->name[name.size()] = '\0';
    // Groups changes show up in the group table of the key management cluster on endpoint 0, so
    // that attribute is reported. This happens before Store, as the table in memory has already
    // changed.
    MatterReportingAttributeChangeCallback(0, Ids::kGroupKeyManagement, 0x0001);
    return GetGroupData().Store(f) == CHIP_NO_ERROR ? Status::Success : Status::Failure;
}

}  // namespace

// All commands share `decode`, which fills group, name and `seen`; each case then tests the bits
// of `seen` that it needs. Missing or unreadable fields give kFailed without a status.
CommandDispatch DispatchGroupsCommand(CommandHandler* h, const ConcreteCommandPath& path,
                                      TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    const FabricIndex fabric = h->GetAccessingFabricIndex();
    GroupId group = 0;
    CharSpan name;
    uint32_t seen = 0;
    TLV::TLVReader list;
    auto decode = [&]() {
        tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
            seen |= 1u << tag;
            if (tag == 0 && path.command == 0x02) {
                // Keeps a copy of the reader standing on the array, because ForEachField moves the
                // original on. The list is entered later, after all fields have been seen.
                list = fields;
                return CHIP_NO_ERROR;
            }
            if (tag == 0)
                return fields.Get(group);
            if (tag == 1)
                return fields.Get(name);
            return CHIP_NO_ERROR;
        });
        return tlvError == CHIP_NO_ERROR;
    };
    // `group` is captured by reference, so this must be called after `decode`, or the response
    // would carry group 0.
    auto groupResponse = [&](CommandId id, Status s) {
        (void)AddFieldsResponse(h, path, id, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
            ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint8_t>(s)));
            return w.Put(TLV::ContextTag(1), group);
        });
    };
    switch (path.command) {
        case 0x00:  // AddGroup
        case 0x05:  // AddGroupIfIdentifying
            if (!decode() || (seen & 0x3) != 0x3)
                return CommandDispatch::kFailed;
            // This variant is answered with a plain status and no response body. On an endpoint
            // that is not identifying, nothing is added and the status is Success.
            if (path.command == 0x05) {
                Status s = Status::Success;
                if (emberAfIsIdentifying(path.endpoint))
                    s = AddGroup(fabric, path.endpoint, group, name);
                (void)h->AddStatus(path, s);
            } else {
                groupResponse(0x00, AddGroup(fabric, path.endpoint, group, name));
            }
            return CommandDispatch::kHandled;
        case 0x01: {  // ViewGroup
            if (!decode() || !(seen & 0x1))
                return CommandDispatch::kFailed;
            // Group 0 is not looked up and is answered with ConstraintError. The response has a
            // name field in each case, empty if no membership was found.
            const GroupMembership* m =
                group == 0 ? nullptr : FindMembership(fabric, path.endpoint, group);
            const Status s = group == 0 ? Status::ConstraintError
                             : m        ? Status::Success
                                        : Status::NotFound;
            (void)AddFieldsResponse(h, path, 0x01, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint8_t>(s)));
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), group));
                return w.PutString(TLV::ContextTag(2), m ? m->name : "");
            });
            return CommandDispatch::kHandled;
        }
        case 0x02: {  // GetGroupMembership
            // The test of `seen` must come before list.GetType(), since `list` is set only if
            // field 0 was sent.
            if (!decode() || !(seen & 0x1) || list.GetType() != TLV::kTLVType_Array)
                return CommandDispatch::kFailed;
            GroupId asked[16];
            size_t askedCount = 0;
            TLV::TLVType outer;
            tlvError = list.EnterContainer(outer);
            CHIP_ERROR err = tlvError;
            // A good list leaves the loop with END_OF_TLV: for three ids, the fourth Next returns
            // it. Other values mean a failed read, or a seventeenth id, which is stopped before it
            // is written past the array.
            while (err == CHIP_NO_ERROR && (err = list.Next()) == CHIP_NO_ERROR) {
                if (askedCount == 16) {
                    err = CHIP_ERROR_NO_MEMORY;
                    break;
                }
                err = list.Get(asked[askedCount++]);
            }
            if (err != CHIP_ERROR_END_OF_TLV) {
                tlvError = err;
                return CommandDispatch::kFailed;
            }
            // Counted over all endpoints, as in AddGroup, so the capacity reported is what the
            // fabric can still add: with a maximum of 4 and three memberships it is 1. AddGroup
            // and Decode keep the count within the maximum, so the subtraction does not go below
            // 0.
            size_t used = 0;
            for (auto& m : GetGroupData().memberships)
                used += m.fabric == fabric ? 1 : 0;
            (void)AddFieldsResponse(h, path, 0x02, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                ReturnErrorOnFailure(
                    w.Put(TLV::ContextTag(0), static_cast<uint8_t>(kMaxGroupsPerFabric - used)));
                TLV::TLVType arr;
                ReturnErrorOnFailure(
                    w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, arr));
                for (auto& m : GetGroupData().memberships) {
                    if (m.fabric != fabric || m.endpoint != path.endpoint)
                        continue;
                    // An empty request asks for all groups of this endpoint. Otherwise only
                    // matches are listed: with memberships 2 and 3, a request for 2 and 9 gets 2.
                    bool wanted = askedCount == 0;
                    for (size_t i = 0; i < askedCount && !wanted; ++i)
                        wanted = asked[i] == m.group;
                    if (wanted)
                        ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), m.group));
                }
                return w.EndContainer(arr);
            });
            return CommandDispatch::kHandled;
        }
        case 0x03: {  // RemoveGroup
            if (!decode() || !(seen & 0x1))
                return CommandDispatch::kFailed;
            GroupMembership* m =
                group == 0 ? nullptr : FindMembership(fabric, path.endpoint, group);
            Status removed = Status::NotFound;
            // The slot is freed and reported before Store, and a failure to save turns the answer
            // into Failure even though the group is already gone from memory.
            if (m != nullptr) {
                *m = GroupMembership();
                MatterReportingAttributeChangeCallback(0, Ids::kGroupKeyManagement, 0x0001);
                removed = GetGroupData().Store(fabric) == CHIP_NO_ERROR ? Status::Success
                                                                        : Status::Failure;
            }
            groupResponse(0x03, group == 0 ? Status::ConstraintError : removed);
            return CommandDispatch::kHandled;
        }
        case 0x04:  // RemoveAllGroups
            // Only memberships on the addressed endpoint go; those the fabric has on other
            // endpoints stay and are written back by Store.
            for (auto& m : GetGroupData().memberships) {
                if (m.fabric == fabric && m.endpoint == path.endpoint)
                    m = GroupMembership();
            }
            MatterReportingAttributeChangeCallback(0, Ids::kGroupKeyManagement, 0x0001);
            (void)h->AddStatus(path, GetGroupData().Store(fabric) == CHIP_NO_ERROR
                                         ? Status::Success
                                         : Status::Failure);
            return CommandDispatch::kHandled;
        default:
            return CommandDispatch::kUnknownCommand;
    }
}

}  // namespace chip::app::Clusters

// Both values announce that group names are supported: the top bit of the name support bitmap and
// bit 0 of the feature map. AddGroup stores the names and ViewGroup returns them.
void emberAfGroupsClusterServerInitCallback(EndpointId endpoint) {
    (void)Clusters::Groups::Attributes::SetNameSupport(endpoint, 0x80);
    (void)Clusters::Groups::Attributes::SetFeatureMap(endpoint, 1);
}

void emberAfOnOffClusterServerInitCallback(EndpointId endpoint) {
    // Applies the start-up setting when the cluster is set up on the endpoint.
    OnOffServer::Instance().initOnOffServer(endpoint);
}

void MatterOnOffClusterServerShutdownCallback(EndpointId endpoint) {
    OnOffServer::Instance().shutdownOnOffServer(endpoint);
}
