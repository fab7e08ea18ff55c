#pragma once

// The central's writes of one connection: each Write Request is answered exactly once, at once
// (a subscription write, or a refusal with its ATT error) or when the other side acknowledges
// the value (ble_receiver_transfer_confirm). One value write waits at a time. Created disabled at
// connection open; confirmations wait until it is enabled at the end of the connection tuning.
// Worker thread.

#include <stddef.h>
#include <stdint.h>

typedef struct BleReceiverContext BleReceiverContext;
typedef struct BleServiceObject BleServiceObject;

// peer_addr: the central's six address bytes, as the processor names it.
BleReceiverContext* ble_receiver_alloc(const uint8_t peer_addr[6]);
// A write still waiting is dropped with the connection.
void ble_receiver_free(BleReceiverContext* receiver);

// A Write Request of size bytes to handle, which belongs to characteristic index of service.
// False when it was refused (the central got an Error Response).
bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service,
                                        uint16_t index, uint16_t handle, size_t size,
                                        const uint8_t* data);

// The other side acknowledged the value written to handle: the central gets its Write Response,
// now or when the receiver is enabled. An acknowledgement that matches no waiting write is
// dropped with a log (false).
bool ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle,
                                   uint8_t cccd_value);

// Confirms a write whose acknowledgement came before.
void ble_receiver_enable(BleReceiverContext* receiver);
bool ble_receiver_is_enabled(const BleReceiverContext* receiver);
// Handle of the value write waiting for its acknowledgement, 0 when none.
uint16_t ble_receiver_get_pending_handle(const BleReceiverContext* receiver);
