/*
 * Runs one BLE service whose characteristic values are shared between the central and another
 * processor reached over an intercom link. Incoming frames are copied into heap messages and
 * queued; ble_service_process later takes each message, holds the service lock while acting on it,
 * and frees it. A central's write takes the other direction: it stores the value under the same
 * lock and queues an internal Run message, which sends the changed values out as an Update
 * request. An Init from the other side must succeed before the service reports ready, and
 * recording an error clears that flag again. Characteristic states decide what each outgoing pack
 * contains, so encoding a pack also moves those states on.
 */
#include "applications/services/ble/service/ble_service.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <bitset>

#include "applications/services/ble/worker/ble_worker.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/string.h"

#define TAG "BleServiceBase"
#define TAG_FRAME "BleSrvFrame"

namespace {

// One service's outgoing frame, reused; grows to the largest frame sent.
struct BleServiceFrame {
    bool pending;         // a frame is being built or sent
    VeskSemaphore* lock;  // max 1
    size_t size;          // bytes allocated in buf
    uint8_t* buf;         //
    size_t free_offset;   // bytes in use
};

// One send under the service lock may wait 500 ms for the frame and 1000 ms for the link, about
// 1500 ms in all, so this limit has to stay well above that sum or waiting callers give up during
// an ordinary slow send.
constexpr uint32_t SERVICE_LOCK_TIMEOUT_MS = 5000;
constexpr uint32_t FRAME_LOCK_TIMEOUT_MS = 500;
constexpr uint32_t SEND_TIMEOUT_MS = 1000;
constexpr uint32_t ENQUEUE_TIMEOUT_MS = 100;
constexpr size_t PACK_COUNT_SIZE = sizeof(BleCharacteristicCountType);
constexpr size_t CCCD_VALUE_SIZE = 2;
// Width of the duplicate-detection bitset in ble_service_walk_pack. ble_service_alloc refuses
// larger services, which keeps every index below char_count valid for the bitset.
constexpr size_t MAX_CHARS = 16;

}  // namespace

// The service lock guards the characteristics, the output frame and the sequence number while
// messages and central writes are handled. The simple getters read their fields without taking it.
// config and link are kept as pointers, so both must outlive the service.
struct BleServiceObject {
    bool ready;  // initialised by the other side
    const BleServiceConfig* config;
    BleCharacteristicObject** chars;  // config->char_count, indexed by intercom_index
    VeskMessageQueue* message_queue;  // the BLE service's queue of BleServiceObjectMessage*
    VeskMutex* service_lock;
    const BleIntercomLink* link;  // the BLE service's; its channel is set once the channel opens
    BleServiceFrame output_frame;
    VeskString* error;      // text of the last error
    uint32_t sequence_num;  // num of the next frame sent
    void* service_handler;  // the processor's reference, null until registered
    uint16_t handle;        // start handle of the registered service, 0 until registered
};

namespace {

// The lock held for one scope; take() may fail.
class ServiceLock {
  public:
    explicit ServiceLock(BleServiceObject* service) : service_(service) {}
    ~ServiceLock() {
        if (held_) {
            ble_service_unlock(service_);
        }
    }
    // Records the outcome so that the destructor releases the mutex only when this object obtained
    // it; a timed-out take must not unlock another holder's mutex.
    bool take() { return held_ = ble_service_lock(service_, SERVICE_LOCK_TIMEOUT_MS); }

  private:
    BleServiceObject* service_;
    bool held_ = false;
};

// The value bytes sit directly behind the message struct in one allocation, so a single free
// releases both. Zeroed memory leaves malformed and internal false unless the caller sets them.
BleServiceObjectMessage* ble_service_message_alloc(BleServiceObject* service, size_t data_size) {
    auto* message = static_cast<BleServiceObjectMessage*>(
        calloc(1, sizeof(BleServiceObjectMessage) + data_size));
    message->service = service;
    message->data_size = data_size;
    return message;
}

// Takes over the message: once queued it belongs to ble_service_process, and on a full queue it is
// freed here. Either way the caller must not touch it after this call.
bool ble_service_message_put(BleServiceObject* service, BleServiceObjectMessage* message) {
    if (vesk_message_queue_put(service->message_queue, &message,
                               vesk_ms_to_ticks(ENQUEUE_TIMEOUT_MS)) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - unable to enqueue for processing",
                              service->config->name);
        free(message);
        return false;
    }
    return true;
}

// Builds header and data in the reused buffer and sends them as one frame. True means that the
// link took every byte; a failed send also records an error, which makes the service not ready.
// Data may be null when size is 0.
bool ble_service_prepare_send_intercom_frame(BleServiceObject* service, uint8_t command,
                                             uint8_t frame_type, bool result, const uint8_t* data,
                                             size_t size) {
    BleServiceFrame* frame = &service->output_frame;
    if (vesk_semaphore_acquire(frame->lock, vesk_ms_to_ticks(FRAME_LOCK_TIMEOUT_MS)) !=
        VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG_FRAME, "Failed to lock frame");
        vesk_log_print_format(VeskLogLevelWarn, TAG_FRAME, "Send intercom frame failed");
        return false;
    }
    const size_t total = BLE_INTERCOM_FRAME_HEADER_SIZE + size;
    vesk_check(total <= BLE_INTERCOM_FRAME_MAX_SIZE);
    frame->pending = true;
    // The old contents need not survive growth, since each frame is written from the start. A
    // buffer of 100 bytes is kept for a 60-byte frame and replaced for a 140-byte one.
    if (frame->size < total) {
        free(frame->buf);
        frame->buf = static_cast<uint8_t*>(calloc(1, total));
        frame->size = total;
    }
    BleIntercomFrameHeader header{};
    header.result = result ? 1 : 0;
    header.command = command;
    header.service_index = service->config->index;
    header.num = service->sequence_num;
    header.source = BleIntercomFrameSourceService;
    header.frame_type = frame_type;
    header.data_size = static_cast<uint32_t>(size);
    memcpy(frame->buf, &header, sizeof header);
    frame->free_offset = sizeof header;
    if (size > 0) {
        memcpy(frame->buf + frame->free_offset, data, size);
        frame->free_offset += size;
    }
    // The channel is read at send time because it is filled in only after the link opens. The
    // length sent is total, not the buffer size, which may be larger after an earlier big frame.
    const size_t sent =
        service->link->tx(service->link->channel, frame->buf, total, SEND_TIMEOUT_MS);
    const bool ok = sent == total;
    if (ok) {
        // Advances only after a complete send, so a frame that failed leaves its number to the
        // next one.
        service->sequence_num++;
    } else {
        ble_service_set_error(service, "Unable to send data via intercom");
    }
    memset(frame->buf, 0, frame->size);
    frame->free_offset = 0;
    frame->pending = false;
    vesk_check(vesk_semaphore_release(frame->lock) == VeskStatusOk);
    return ok;
}

// A frame the other side sent that cannot be applied: a Request gets an answer with result 0, so
// that it never waits for one.
void ble_service_refuse(BleServiceObject* service, const BleIntercomFrameHeader* header) {
    // Only a Request is answered. Replying to a Response would send the peer something it did not
    // ask for.
    if (header->frame_type == BleIntercomFrameTypeRequest) {
        ble_service_prepare_send_intercom_frame(service, header->command,
                                                BleIntercomFrameTypeResponse, false, nullptr, 0);
    }
}

// Packs the entry count followed by one entry per selected characteristic. False means either that
// nothing was selected or that the send failed. The caller must hold the service lock, because the
// selection is made twice and has to come out the same both times.
bool ble_service_send_data(BleServiceObject* service, uint8_t command, uint8_t frame_type,
                           bool modified_only) {
    const uint16_t count = service->config->char_count;
    size_t included = 0;
    size_t value_bytes = 0;
    for (uint16_t i = 0; i < count; i++) {
        BleCharacteristicObject* c = service->chars[i];
        if (!modified_only || ble_characteristic_is_modified(c)) {
            included++;
            value_bytes += ble_characteristic_get_data_size(c);
        }
    }
    if (included == 0) {
        return false;
    }
    // Sized for every included value even where an entry is only an acknowledgement: the other
    // side reads char_count entries and the zeros after them are part of the pack.
    const size_t pack_size =
        PACK_COUNT_SIZE + sizeof(BleCharacteristicDataHeader) * included + value_bytes;
    vesk_check(pack_size <= BLE_INTERCOM_FRAME_DATA_MAX_SIZE);
    uint8_t* pack = static_cast<uint8_t*>(calloc(1, pack_size));
    const BleCharacteristicCountType char_count = static_cast<BleCharacteristicCountType>(included);
    memcpy(pack, &char_count, sizeof char_count);
    size_t offset = PACK_COUNT_SIZE;
    for (uint16_t i = 0; i < count; i++) {
        BleCharacteristicObject* c = service->chars[i];
        // Modification is tested just before encoding, which changes the state of this
        // characteristic alone. The second pass therefore picks the same entries as the first,
        // matching the count already written. With modified_only false, every characteristic must
        // be in a state that can be encoded.
        if (!modified_only || ble_characteristic_is_modified(c)) {
            offset += ble_characteristic_encode(c, pack + offset);
        }
    }
    // An acknowledgement carries no value bytes, so offset may end short of pack_size; the
    // remainder is still zero from calloc.
    vesk_check(offset <= pack_size);
    const bool ok = ble_service_prepare_send_intercom_frame(service, command, frame_type, true,
                                                            pack, pack_size);
    free(pack);
    return ok;
}

// Walks the pack without changing anything (apply false), or applies an already checked pack.
// Bytes after the last entry are ignored.
bool ble_service_walk_pack(BleServiceObject* service, const uint8_t* data, size_t size,
                           bool apply) {
    if (size < PACK_COUNT_SIZE) {
        return false;
    }
    BleCharacteristicCountType count;
    memcpy(&count, data, sizeof count);
    // Duplicates are refused below, so a valid pack cannot hold more entries than there are
    // characteristics. A count of 0 is accepted and changes nothing.
    if (count > service->config->char_count) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - %lu entries for %u characteristics",
                              service->config->name, static_cast<unsigned long>(count),
                              static_cast<unsigned>(service->config->char_count));
        return false;
    }
    std::bitset<MAX_CHARS> seen;
    size_t offset = PACK_COUNT_SIZE;
    for (BleCharacteristicCountType i = 0; i < count; i++) {
        BleCharacteristicDataHeader header;
        // offset never exceeds size here, because each advance follows a check that enough bytes
        // remain; the unsigned subtraction cannot wrap. An entry with 4 value bytes moves offset
        // on by 9 + 4 = 13.
        if (size - offset < sizeof header) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - entry %lu truncated",
                                  service->config->name, static_cast<unsigned long>(i));
            return false;
        }
        // Copied out because an entry can start at any byte offset, for example after a value of
        // odd length, where reading it in place could be misaligned.
        memcpy(&header, data + offset, sizeof header);
        offset += sizeof header;
        const uint16_t index = header.index;
        const uint16_t entry_size = header.data_size;
        // The range test must come first, since it protects the bitset access after it. A repeated
        // index is refused because the checking walk judges each entry against the current state,
        // which an earlier entry for the same characteristic would have changed by the time the
        // second was applied.
        if (index >= service->config->char_count || seen[index] || size - offset < entry_size) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - entry %lu malformed",
                                  service->config->name, static_cast<unsigned long>(i));
            return false;
        }
        seen[index] = true;
        BleCharacteristicObject* c = service->chars[index];
        if (apply) {
            // A refusal here is a failed check, not a bad pack: the checking walk accepted this
            // entry, and the service lock has kept the state unchanged since.
            vesk_check(ble_characteristic_decode(c, &header, data + offset));
        } else if (!ble_characteristic_check_entry(c, &header)) {
            return false;
        }
        offset += entry_size;
    }
    return true;
}

// Two walks make a pack all or nothing. If the third of three entries is malformed, the first walk
// fails and the first two are not applied either. Both walks must run under one hold of the
// service lock.
bool ble_service_parse(BleServiceObject* service, const uint8_t* data, size_t size) {
    if (!ble_service_walk_pack(service, data, size, false)) {
        return false;
    }
    return ble_service_walk_pack(service, data, size, true);
}

// Returns every characteristic to its Init state and releases value locks held by unacknowledged
// changes, so an acknowledgement that will no longer come cannot block later writes.
void ble_service_reset_chars(BleServiceObject* service) {
    for (uint16_t i = 0; i < service->config->char_count; i++) {
        ble_characteristic_reset(service->chars[i]);
    }
}

// The other side acknowledged the central's write: confirm it to the central.
void ble_service_char_tx_done(void* context) {
    BleCharacteristicObject* c = static_cast<BleCharacteristicObject*>(context);
    ble_worker_receive_confirm(ble_characteristic_get_handle(c),
                               ble_characteristic_get_cccd_value(c));
}

// The other side set a value: push it to the central.
void ble_service_char_updated(size_t size, const uint8_t* data, void* context) {
    BleCharacteristicObject* c = static_cast<BleCharacteristicObject*>(context);
    ble_worker_send(ble_characteristic_get_handle(c), size, data,
                    ble_characteristic_get_cccd_value(c));
}

// Loads the initial values, registers the service if needed, and answers with an entry for every
// characteristic. False makes ble_service_execute send a refusal.
bool ble_service_do_init(BleServiceObject* service, const BleServiceObjectMessage* message) {
    const BleServiceConfig* config = service->config;
    if (config->init != nullptr && !config->init(service)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - init failed", config->name);
        return false;
    }
    if (message->header.data_size == 0) {
        ble_service_set_error(service, "Empty init data");
        return false;
    }
    // A second Init starts the sequence again: every characteristic from its initial state.
    ble_service_reset_chars(service);
    if (!ble_service_parse(service, message->data, message->header.data_size)) {
        ble_service_set_error(service, "Failed to parse service data");
        return false;
    }
    // Registered after parsing, so on the first Init the initial values load without being pushed
    // to the central before the service is registered.
    for (uint16_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject* c = service->chars[i];
        ble_characteristic_register_tx_done_callback(c, ble_service_char_tx_done, c);
        ble_characteristic_register_update_callback(c, ble_service_char_updated, c);
    }
    // Handles are the processor's for the life of the firmware: one registration per boot.
    if (service->handle == 0 && !ble_worker_register_service(service)) {
        ble_service_set_error(service, "Failed to register service");
        return false;
    }
    // Set before the answer goes out: if that send fails, ble_service_set_error clears it again,
    // whereas setting it afterwards would hide the failure. The reset and the parse leave the
    // characteristics in states that encode as acknowledgements, so sending all of them is
    // allowed.
    service->ready = true;
    return ble_service_send_data(service, BleServiceCommandInit, BleIntercomFrameTypeResponse,
                                 false);
}

// A pack that fails to decode is only logged, without ble_service_set_error, so one bad update
// does not itself make the service not ready. The answer may also carry values the central wrote
// meanwhile, in which case their queued Run later finds nothing to send.
bool ble_service_do_update(BleServiceObject* service, const BleServiceObjectMessage* message) {
    if (!ble_service_parse(service, message->data, message->header.data_size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - update decode error",
                              service->config->name);
        return false;
    }
    // Nothing to acknowledge and nothing of the central's to send: no answer.
    ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
    return true;
}

// Keeps the registration handle, so a later Init reuses the registered service instead of
// registering it again.
void ble_service_do_deinit(BleServiceObject* service) {
    ble_service_reset_chars(service);
    service->ready = false;
}

// Dispatches one well-formed message and returns true only when a command from the other side was
// carried out. The service lock must be held.
bool ble_service_execute(BleServiceObject* service, const BleServiceObjectMessage* message) {
    const BleIntercomFrameHeader& header = message->header;
    const uint8_t command = header.command;
    const bool request = header.frame_type == BleIntercomFrameTypeRequest;
    // The internal flag is required because frames from the link leave it false; a received frame
    // with the same command number does not count as a Run. The result is false whatever the send
    // did.
    if (command == BleServiceCommandRun && message->internal) {
        ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
        return false;
    }
    if (request && command == BleServiceCommandInit) {
        if (!ble_service_do_init(service, message)) {
            ble_service_refuse(service, &header);
            return false;
        }
        return true;
    }
    if (request && command == BleServiceCommandUpdate) {
        if (!ble_service_do_update(service, message)) {
            ble_service_refuse(service, &header);
            return false;
        }
        return true;
    }
    if (request && command == BleServiceCommandDeinit) {
        ble_service_do_deinit(service);
        return true;
    }
    // Outside input: not acted on, and the rest keeps running.
    vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown command");
    return false;
}

}  // namespace

BleServiceObject* ble_service_alloc(const BleServiceConfig* config, VeskMessageQueue* message_queue,
                                    const BleIntercomLink* link) {
    vesk_check(config != nullptr && message_queue != nullptr && link != nullptr &&
               link->tx != nullptr);
    vesk_check(config->char_count > 0 && config->char_count <= MAX_CHARS);
    BleServiceObject* service = new BleServiceObject{};
    service->config = config;
    service->message_queue = message_queue;
    service->link = link;
    service->service_lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    service->output_frame.lock = vesk_semaphore_alloc(1, 1);
    service->error = vesk_string_alloc();
    service->chars = new BleCharacteristicObject*[config->char_count]();
    for (uint16_t i = 0; i < config->char_count; i++) {
        const BleCharacteristicConfig* char_config = &config->char_configs[i];
        // The configs may be listed in any order, such as indices 2, 0, 1 for three
        // characteristics. Refusing out-of-range and repeated indices guarantees that every slot
        // is filled, so the loops elsewhere need no null test.
        vesk_check(char_config->intercom_index < config->char_count &&
                   service->chars[char_config->intercom_index] == nullptr);
        service->chars[char_config->intercom_index] =
            ble_characteristic_alloc(char_config, service);
    }
    return service;
}

// Copies the frame into a message, so the caller's buffer is not needed after the return. The
// frame must hold at least a header; shorter input is a failed check.
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size) {
    vesk_check(service != nullptr && frame != nullptr && size >= BLE_INTERCOM_FRAME_HEADER_SIZE);
    BleIntercomFrameHeader header;
    memcpy(&header, frame, sizeof header);
    // The minimum size was checked above, so the subtraction cannot wrap. A frame with 20 bytes
    // after its header must state a data_size of exactly 20.
    const bool malformed = size > BLE_INTERCOM_FRAME_MAX_SIZE ||
                           size - BLE_INTERCOM_FRAME_HEADER_SIZE != header.data_size;
    const size_t data_size = malformed ? 0 : header.data_size;
    // A malformed frame is still queued, with its header but no data, so that a Request among them
    // gets its refusal from ble_service_process under the service lock.
    BleServiceObjectMessage* message = ble_service_message_alloc(service, data_size);
    message->malformed = malformed;
    message->header = header;
    if (malformed) {
        message->header.data_size = 0;
    } else {
        memcpy(message->data, frame + BLE_INTERCOM_FRAME_HEADER_SIZE, data_size);
    }
    ble_service_message_put(service, message);
}

// Consumes the message on every path, including a lock timeout, where it is dropped without an
// answer. The returned service pointer stays usable because it refers to the service, not the
// message.
BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message) {
    vesk_check(message != nullptr && message->service != nullptr);
    BleServiceObject* service = message->service;
    BleServiceObjectResult result{false, service};
    {
        ServiceLock lock(service);
        if (!lock.take()) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - service lock failed",
                                  service->config->name);
        } else if (message->malformed) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - frame length does not match",
                                  service->config->name);
            ble_service_refuse(service, &message->header);
        } else if (message->header.result == 0) {
            ble_service_set_error(service, "Error, frame_type: %d, cmd: %d",
                                  message->header.frame_type, message->header.command);
        } else {
            result.result = ble_service_execute(service, message);
        }
    }
    free(message);
    return result;
}

bool ble_service_enqueue_run(BleServiceObject* service) {
    vesk_check(service != nullptr);
    BleServiceObjectMessage* message = ble_service_message_alloc(service, 0);
    message->internal = true;
    // Must be 1: ble_service_process treats 0 as an error report and would clear ready instead of
    // sending the values.
    message->header.result = 1;
    message->header.command = BleServiceCommandRun;
    message->header.service_index = service->config->index;
    message->header.num = service->sequence_num;
    message->header.source = BleIntercomFrameSourceService;
    message->header.frame_type = BleIntercomFrameTypeRequest;
    return ble_service_message_put(service, message);
}

void ble_service_deinit(BleServiceObject* service) {
    vesk_check(service != nullptr);
    ServiceLock lock(service);
    if (!lock.take()) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - service lock failed",
                              service->config->name);
        return;
    }
    ble_service_do_deinit(service);
}

bool ble_service_is_ready(BleServiceObject* service) {
    return service->ready;
}

// Besides replacing the stored text, this marks the service not ready; only a later successful
// Init sets the flag again. Use it for failures that should stop the service, and a plain log for
// those that should not.
void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vesk_string_vprintf(service->error, format, args);
    va_end(args);
    service->ready = false;
    vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - %s", service->config->name,
                          vesk_string_get_cstr(service->error));
}

const char* ble_service_get_error(BleServiceObject* service) {
    return vesk_string_get_cstr(service->error);
}

const BleServiceConfig* ble_service_get_config(BleServiceObject* service) {
    return service->config;
}

BleCharacteristicObject* ble_service_get_char(BleServiceObject* service, uint16_t index) {
    vesk_check(index < service->config->char_count);
    return service->chars[index];
}

uint32_t ble_service_get_sequence_num(BleServiceObject* service) {
    return service->sequence_num;
}

// A handle of 0 means unregistered to ble_service_do_init, so a successful registration must store
// a nonzero one or the next Init will register again.
void ble_service_set_registration(BleServiceObject* service, void* service_handler,
                                  uint16_t handle) {
    service->service_handler = service_handler;
    service->handle = handle;
}

uint16_t ble_service_get_handle(BleServiceObject* service) {
    return service->handle;
}

bool ble_service_lock(BleServiceObject* service, uint32_t timeout_ms) {
    return vesk_mutex_acquire(service->service_lock, vesk_ms_to_ticks(timeout_ms)) == VeskStatusOk;
}

void ble_service_unlock(BleServiceObject* service) {
    if (vesk_mutex_release(service->service_lock) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - service unlock failed",
                              service->config->name);
    }
}

// Handles a central's write to a characteristic's value or to its subscription. Confirmed and
// Refused are final; Pending means that the central's answer waits until the other side
// acknowledges the value, which arrives through ble_service_char_tx_done.
BleWriteResult ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service,
                                                             uint16_t index, uint16_t handle,
                                                             const uint8_t* data, size_t size) {
    vesk_check(service != nullptr && index < service->config->char_count);
    vesk_check(handle > service->handle && (data != nullptr || size == 0));
    ServiceLock lock(service);
    if (!lock.take()) {
        return {BleWriteStatusRefused, BleAttErrorInsufficientResources};
    }
    BleCharacteristicObject* c = service->chars[index];
    // A characteristic without a subscription attribute keeps handle 0 there, which cannot match:
    // the check above requires a handle greater than the service's own, so at least 1.
    if (handle == ble_characteristic_get_cccd_handle(c)) {
        if (size != CCCD_VALUE_SIZE) {
            return {BleWriteStatusRefused, BleAttErrorInvalidAttributeValueLength};
        }
        // Both subscription bits lie in the first byte, so 01 00 turns on notifications and 02 00
        // indications. The subscription stays on this side, which is why it is confirmed at once.
        ble_characteristic_set_cccd_value(c, data[0]);
        return {BleWriteStatusConfirmed, 0};
    }
    const BleCharacteristicConfig* config = ble_characteristic_get_config(c);
    if (handle != ble_characteristic_get_handle(c) ||
        (config->char_properties & BleCharPropertyWrite) == 0) {
        return {BleWriteStatusRefused, BleAttErrorWriteNotPermitted};
    }
    // Zero-length writes are legal ATT; an empty value is not one this side can hold.
    if (size == 0 || size > config->max_data_size) {
        return {BleWriteStatusRefused, BleAttErrorInvalidAttributeValueLength};
    }
    // The Run waits for this lock, so it sees the value; a Run that finds nothing sends nothing.
    if (!ble_service_enqueue_run(service)) {
        return {BleWriteStatusRefused, BleAttErrorInsufficientResources};
    }
    if (!ble_characteristic_set_data(c, data, size)) {
        return {BleWriteStatusRefused, BleAttErrorInsufficientResources};
    }
    return {BleWriteStatusPending, 0};
}
