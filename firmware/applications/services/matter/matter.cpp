#include "applications/services/matter/matter.h"

#include <atomic>

#include "chip/app/data_model.h"
#include "core/check.h"

namespace {

constexpr chip::ClusterId kOnOffCluster = 0x0006;
constexpr chip::AttributeId kOnOffAttribute = 0x0000;

std::atomic<IntercomChannel*> matter_channel{nullptr};

}  // namespace

void matter_set_channel(IntercomChannel* channel) {
    matter_channel.store(channel);
}

void matter_send_frame(const MatterIntercomFrame* frame) {
    vesk_check(frame != nullptr);
    IntercomChannel* channel = matter_channel.load();
    if (channel == nullptr) {
        return;
    }
    vesk_check(intercom_tx(channel, frame, sizeof(*frame), UINT32_MAX) == sizeof(*frame));
}

void matter_send_state_update(bool state) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeSwitchState);
    frame.payload.switch_state.state = state ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(&frame);
}

// Every change of the OnOff attribute, whoever made it, reaches the other side; the one that a
// SwitchState frame made comes back to it as its confirmation.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value) {
    (void)type;
    if (matter_channel.load() == nullptr || path.cluster != kOnOffCluster ||
        path.attribute != kOnOffAttribute || size == 0 || value == nullptr) {
        return;
    }
    matter_send_state_update(value[0] != 0);
}
