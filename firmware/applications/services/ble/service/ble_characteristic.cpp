/*
 * Keeps one characteristic value in step with the other side, one change at a time. A local change
 * is stored, encoded as a request and held until its empty response is decoded; a remote one
 * arrives through decode, reaches the update callback and is answered by the next encode. The
 * state says which step is due, and the value semaphore stays taken until the exchange ends or is
 * reset. A fresh or reset object may also be encoded with nothing stored, which sends a bare
 * response and makes it Idle.
 */
#include "applications/services/ble/service/ble_characteristic.h"

#include <string.h>

#include "applications/services/ble/ble.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/semaphore.h"

#define TAG "BleChar"

struct BleCharacteristicObject {
    VeskSemaphore* lock;  // max 1; held from storing a value until its acknowledgement
    BleCharacteristicState state;
    // Sent as it stands, then raised: the first frame encoded after a reset carries 0, the next
    // exchange 1.
    uint32_t sequence_num;  // grows with every acknowledgement sent or received
    uint16_t data_size;     // bytes of data in use
    uint8_t cccd_value;     // the central's subscription bits
    uint16_t cccd_handle;   // attribute handles, 0 until registered
    uint16_t handle;
    uint8_t* data;  // config->max_data_size bytes
    BleDataUpdatedCallback update_cb;
    void* update_ctx;
    BleDataTransmitDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicConfig* config;
    BleServiceObject* service;
};

namespace {

constexpr uint32_t VALUE_LOCK_TIMEOUT_MS = 250;

// Storing keeps the value lock: it is released by the acknowledgement of this change.
bool ble_characteristic_store(BleCharacteristicObject* c, const uint8_t* data, size_t size) {
    // This and the size test come before the lock, so a refused store leaves it free and the old
    // value intact.
    if (data == nullptr || size == 0) {
        return false;
    }
    if (size > c->config->max_data_size) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - Unable to set data, wrong size!",
                              c->config->name);
        return false;
    }
    if (vesk_semaphore_acquire(c->lock, vesk_ms_to_ticks(VALUE_LOCK_TIMEOUT_MS)) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - Lock failed!", c->config->name);
        return false;
    }
    memcpy(c->data, data, size);
    c->data_size = static_cast<uint16_t>(size);
    return true;
}

// A new state that keeps the semaphore must be added here, or reset would not give it back.
bool ble_characteristic_holds_lock(BleCharacteristicState state) {
    return state == BleCharacteristicStateModifiedLocal ||
           state == BleCharacteristicStateModifiedRemote ||
           state == BleCharacteristicStateWaitResponse;
}

void ble_characteristic_acknowledged(BleCharacteristicObject* c) {
    // State and number settle before the release, so the next one to take the lock finds Idle and
    // the new number.
    c->state = BleCharacteristicStateIdle;
    c->sequence_num++;
    vesk_check(vesk_semaphore_release(c->lock) == VeskStatusOk);
}

}  // namespace

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config,
                                                  BleServiceObject* service) {
    vesk_check(config != nullptr);
    vesk_check(config->max_data_size > 0 &&
               config->max_data_size <= BLE_CHARACTERISTIC_MAX_DATA_SIZE &&
               config->initial_data_size <= config->max_data_size);
    BleCharacteristicObject* c = new BleCharacteristicObject{};
    c->lock = vesk_semaphore_alloc(1, 1);
    // Kept by pointer, so the config must outlive the object. The value starts as zero bytes,
    // initial_data_size of them in use.
    c->config = config;
    c->service = service;
    c->data = new uint8_t[config->max_data_size]();
    c->data_size = config->initial_data_size;
    c->state = BleCharacteristicStateInit;
    return c;
}

void ble_characteristic_free(BleCharacteristicObject* c) {
    // A change still in progress forbids freeing; ble_characteristic_reset ends it first.
    vesk_check(c != nullptr && !ble_characteristic_holds_lock(c->state));
    vesk_semaphore_free(c->lock);
    delete[] c->data;
    delete c;
}

bool ble_characteristic_set_data(BleCharacteristicObject* c, const uint8_t* data, size_t size) {
    vesk_check(c != nullptr);
    // Refuses at once instead of waiting, because the bytes of an unsent or unacknowledged change
    // must stay. Nothing is queued, so the caller has to try again later.
    if (c->state != BleCharacteristicStateInit && c->state != BleCharacteristicStateIdle) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - local set data failed!",
                              c->config->name);
        return false;
    }
    if (!ble_characteristic_store(c, data, size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - local set data failed!",
                              c->config->name);
        return false;
    }
    c->state = BleCharacteristicStateModifiedLocal;
    return true;
}

bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* c, const uint8_t* data,
                                             size_t size) {
    vesk_check(c != nullptr);
    if (!ble_characteristic_store(c, data, size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - remote set data failed!",
                              c->config->name);
        return false;
    }
    // Set before the callback, which runs with the value lock taken: a ble_characteristic_set_data
    // from inside it is refused at once. The callback gets the live buffer, not a copy.
    c->state = BleCharacteristicStateModifiedRemote;
    if (c->update_cb != nullptr) {
        c->update_cb(c->data_size, c->data, c->update_ctx);
    }
    return true;
}

// Judges a frame without changing anything. A request that crosses a local change awaiting its
// response is refused, as is a response nobody waits for. With max_data_size 20, requests of 1 to
// 20 bytes pass, 0 and 21 do not.
bool ble_characteristic_check_entry(BleCharacteristicObject* c,
                                    const BleCharacteristicDataHeader* header) {
    vesk_check(c != nullptr && header != nullptr);
    const uint8_t frame_type = header->frame_type;
    const bool request_ok =
        frame_type == BleIntercomFrameTypeRequest &&
        (c->state == BleCharacteristicStateInit || c->state == BleCharacteristicStateIdle);
    const bool response_ok = frame_type == BleIntercomFrameTypeResponse &&
                             c->state == BleCharacteristicStateWaitResponse &&
                             header->data_size == 0;
    if (!request_ok && !response_ok) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - DECODE_ERROR!", c->config->name);
        return false;
    }
    if (request_ok && (header->data_size == 0 || header->data_size > c->config->max_data_size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - Unable to set data, wrong size!",
                              c->config->name);
        return false;
    }
    return true;
}

bool ble_characteristic_decode(BleCharacteristicObject* c,
                               const BleCharacteristicDataHeader* header, const uint8_t* data) {
    if (!ble_characteristic_check_entry(c, header)) {
        return false;
    }
    if (header->frame_type == BleIntercomFrameTypeResponse) {
        // Back to Idle before the callback, so that it can already store the next value.
        ble_characteristic_acknowledged(c);
        if (c->tx_done_cb != nullptr) {
            c->tx_done_cb(c->tx_done_ctx);
        }
        return true;
    }
    const uint32_t seq_num = header->seq_num;
    // Only logged: the value is taken anyway and the local counter goes on by one. Receiving 7
    // with 5 expected leaves 6 after the answer.
    if (seq_num != c->sequence_num) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - sequence mismatch %ld != %ld",
                              c->config->name, static_cast<long>(seq_num),
                              static_cast<long>(c->sequence_num));
    }
    return ble_characteristic_set_data_from_remote(c, data, header->data_size);
}

// Init is not counted although it can be encoded; WaitResponse is not, since its data has gone
// out.
bool ble_characteristic_is_modified(BleCharacteristicObject* c) {
    return c->state == BleCharacteristicStateModifiedLocal ||
           c->state == BleCharacteristicStateModifiedRemote;
}

// Must be asked before encoding, which changes the state: 20 bytes of local data count as header
// plus 20 before, and as the header alone after.
size_t ble_characteristic_encoded_size(BleCharacteristicObject* c) {
    return sizeof(BleCharacteristicDataHeader) +
           (c->state == BleCharacteristicStateModifiedLocal ? c->data_size : 0);
}

// Moves the state on, so each call counts as a send. out needs room for
// ble_characteristic_encoded_size bytes.
size_t ble_characteristic_encode(BleCharacteristicObject* c, uint8_t* out) {
    vesk_check(c != nullptr && out != nullptr);
    BleCharacteristicDataHeader header{};
    header.index = c->config->intercom_index;
    header.seq_num = c->sequence_num;
    switch (c->state) {
        case BleCharacteristicStateInit:
        case BleCharacteristicStateModifiedRemote:
            header.frame_type = BleIntercomFrameTypeResponse;
            // Copied before the counter goes up, so the response carries the number of the
            // exchange it ends. Its data_size stays 0, as the entry check demands of a response.
            memcpy(out, &header, sizeof header);
            if (c->state == BleCharacteristicStateModifiedRemote) {
                ble_characteristic_acknowledged(c);
            } else {
                // Nothing stored: the value lock was never taken.
                c->state = BleCharacteristicStateIdle;
                c->sequence_num++;
            }
            return sizeof header;
        case BleCharacteristicStateModifiedLocal:
            header.frame_type = BleIntercomFrameTypeRequest;
            header.data_size = c->data_size;
            memcpy(out, &header, sizeof header);
            memcpy(out + sizeof header, c->data, c->data_size);
            c->state = BleCharacteristicStateWaitResponse;
            return sizeof header + c->data_size;
        default:
            // Idle and WaitResponse have nothing to send; the caller must rule them out first.
            vesk_crash("Characteristic not encodable");
    }
}

// Drops a pending exchange without calling the transmit callback; a response that arrives late is
// then refused, as the state is Init. Handles, subscription bits and callbacks stay.
void ble_characteristic_reset(BleCharacteristicObject* c) {
    vesk_check(c != nullptr);
    if (ble_characteristic_holds_lock(c->state)) {
        vesk_check(vesk_semaphore_release(c->lock) == VeskStatusOk);
    }
    memset(c->data, 0, c->config->max_data_size);
    c->data_size = c->config->initial_data_size;
    c->sequence_num = 0;
    c->state = BleCharacteristicStateInit;
}

const BleCharacteristicConfig* ble_characteristic_get_config(BleCharacteristicObject* c) {
    return c->config;
}
// The object's own buffer: the next store or reset changes what the pointer shows.
const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* c) {
    return c->data;
}
size_t ble_characteristic_get_data_size(BleCharacteristicObject* c) {
    return c->data_size;
}
BleCharacteristicState ble_characteristic_get_state(BleCharacteristicObject* c) {
    return c->state;
}
uint32_t ble_characteristic_get_sequence_num(BleCharacteristicObject* c) {
    return c->sequence_num;
}
uint16_t ble_characteristic_get_handle(BleCharacteristicObject* c) {
    return c->handle;
}
uint16_t ble_characteristic_get_cccd_handle(BleCharacteristicObject* c) {
    return c->cccd_handle;
}
uint8_t ble_characteristic_get_cccd_value(BleCharacteristicObject* c) {
    return c->cccd_value;
}
void ble_characteristic_set_cccd_value(BleCharacteristicObject* c, uint8_t value) {
    c->cccd_value = value;
}

void ble_characteristic_set_handle(BleCharacteristicObject* c, uint16_t handle) {
    // A handle is given once: with one set, another call fails the check, even after a reset.
    vesk_check(c->handle == 0);
    c->handle = handle;
}

void ble_characteristic_set_cccd_handle(BleCharacteristicObject* c, uint16_t handle) {
    vesk_check(c->cccd_handle == 0);
    c->cccd_handle = handle;
}

void ble_characteristic_register_update_callback(BleCharacteristicObject* c,
                                                 BleDataUpdatedCallback callback, void* context) {
    // The first callback stays: another is ignored until null clears it.
    if (callback == nullptr) {
        c->update_cb = nullptr;
        c->update_ctx = nullptr;
    } else if (c->update_cb == nullptr) {
        c->update_cb = callback;
        c->update_ctx = context;
    }
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* c,
                                                  BleDataTransmitDoneCallback callback,
                                                  void* context) {
    // Unlike the update callback, a new one replaces the old, and null removes it.
    c->tx_done_cb = callback;
    c->tx_done_ctx = context;
}
