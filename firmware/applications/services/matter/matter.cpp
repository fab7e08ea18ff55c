/*
 * Reports the light's state, the fabric count and commissioning progress to the other side as
 * fixed-size frames. Each sender zeroes a frame on its stack, fills in the payload its type needs
 * and passes it to one blocking send. The channel pointer is shared by all of them, and until it
 * is set frames are silently dropped.
 */
#include "applications/services/matter/matter.h"

#include <atomic>

#include "chip/app/clusters/clusters.h"
#include "chip/app/data_model.h"
#include "chip/app/server.h"
#include "core/check.h"

namespace {

constexpr chip::ClusterId kOnOffCluster = 0x0006;
constexpr chip::AttributeId kOnOffAttribute = 0x0000;
constexpr chip::EndpointId LIGHT_ENDPOINT = 1;

std::atomic<IntercomChannel*> matter_channel{nullptr};

}  // namespace

void matter_set_channel(IntercomChannel* channel) {
    matter_channel.store(channel);
}

void matter_send_frame(const MatterIntercomFrame* frame) {
    vesk_check(frame != nullptr);
    // Loaded once, so the null test and the send use the same pointer even if another thread
    // stores a new one in between.
    IntercomChannel* channel = matter_channel.load();
    if (channel == nullptr) {
        return;
    }
    // The frame may live on the caller's stack: its bytes are copied into the link's own frame
    // before the call returns.
    vesk_check(intercom_tx(channel, frame, sizeof(*frame), UINT32_MAX) == sizeof(*frame));
}

void matter_send_state_update(bool state) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeSwitchState);
    frame.payload.switch_state.state = state ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(&frame);
}

void matter_send_fabric_count_update() {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeFabricCountUpdate);
    frame.payload.fabric_count_update.fabric_count =
        chip::Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(&frame);
}

void matter_send_current_state() {
    bool on = false;
    // A failed read sends nothing, so the initial false is not reported as Off.
    if (OnOffServer::Instance().getOnOffValue(LIGHT_ENDPOINT, &on) == chip::app::Status::Success)
        matter_send_state_update(on);
}

void matter_send_empty_frame(MatterIntercomFrameType type) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, type);
    matter_send_frame(&frame);
}

void matter_send_commission_status(MatterCommissioningStatus status) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeCommissionStatus);
    frame.payload.commission_status.status = status;
    matter_send_frame(&frame);
}

// Every change of the OnOff attribute, whoever made it, reaches the other side; the one that a
// SwitchState frame made comes back to it as its confirmation.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value) {
    (void)type;
    // Other attributes change too, and without this filter their first byte would be sent as a
    // switch state. The size and null tests come before value[0] is read.
    if (matter_channel.load() == nullptr || path.cluster != kOnOffCluster ||
        path.attribute != kOnOffAttribute || size == 0 || value == nullptr) {
        return;
    }
    matter_send_state_update(value[0] != 0);
}
