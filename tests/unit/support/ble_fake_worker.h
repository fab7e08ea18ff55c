// The BLE worker and the processor's GATT database as the BLE service's tests see them: calls are
// recorded; registration goes through the real registry into a database of attribute records.
// Include in one source file per test executable (it defines the worker's and the kit's calls).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "applications/services/ble/worker/ble_worker.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "vesk_host_kernel.h"

namespace ble_fake {

// One ble_worker_send call, with its own copy of the data.
struct Sent {
    uint16_t handle;
    std::vector<uint8_t> data;
    uint8_t cccd_value;
};

// A single instance lives for the whole process and nothing here resets it, so counts and lists
// build up across tests unless a test clears them. paired and forget_result are read without the
// mutex, so set them before other threads ask.
struct Worker {
    std::mutex mutex;
    int inits = 0;
    int starts = 0;
    int stops = 0;
    int registrations = 0;
    bool paired = false;
    bool forget_result = true;
    bool start_result = true;  // advertising starts
    std::vector<std::string> names;
    std::vector<Sent> sent;
    std::vector<std::pair<uint16_t, uint8_t>> confirms;
    BleConnectionStateChanged callback = nullptr;
    void* callback_context = nullptr;
    BleServiceRegistry* registry = nullptr;
    // The database: every attribute added, and the next start handle.
    std::vector<rsi_ble_req_add_att_t> attributes;
    uint16_t next_handle = 10;
};

inline Worker& worker() {
    static Worker w;
    return w;
}

// Host memory for the recorder, whatever thread records.
class HostHeap {
  public:
    HostHeap() { vesk_host_heap_enter(); }
    ~HostHeap() { vesk_host_heap_exit(); }
};

}  // namespace ble_fake

// The returned pointer is the recorder's own address, usable only as a non-null token and not to
// be dereferenced as a BleWorker. The callback and its context are kept for a test to invoke.
BleWorker* ble_worker_init(BleConnectionStateChanged connect_callback, void* context) {
    ble_fake::Worker& w = ble_fake::worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.inits++;
    w.callback = connect_callback;
    w.callback_context = context;
    return reinterpret_cast<BleWorker*>(&w);
}

// Counts the attempt even when start_result makes it fail.
bool ble_worker_start(void) {
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().starts++;
    return ble_fake::worker().start_result;
}

void ble_worker_stop(void) {
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().stops++;
}

// The registry is created by the first registration and reused by later ones, so all services
// share it.
bool ble_worker_register_service(BleServiceObject* service) {
    ble_fake::Worker& w = ble_fake::worker();
    if (w.registry == nullptr) {
        w.registry = ble_service_registry_alloc();
    }
    {
        // The lock covers just the counter. Adding the entry can reach rsi_ble_add_attribute,
        // which takes the same mutex and would deadlock if it were still held.
        std::lock_guard<std::mutex> guard(w.mutex);
        w.registrations++;
    }
    return ble_service_registry_add_service_entry(w.registry, service);
}

// Copies size bytes before returning, so the caller keeps ownership of data.
void ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value) {
    ble_fake::HostHeap host;
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().sent.push_back(
        {handle, std::vector<uint8_t>(data, data + size), cccd_value});
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    ble_fake::HostHeap host;
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().confirms.emplace_back(handle, cccd_value);
}

bool ble_worker_forget_pairing(void) {
    return ble_fake::worker().forget_result;
}

bool ble_worker_pairing_exists(void) {
    return ble_fake::worker().paired;
}

// name must not be null, since a std::string is built from it. Every name set is kept, in order.
void ble_worker_set_name(const char* name) {
    ble_fake::HostHeap host;
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().names.emplace_back(name);
}

// Gives each service 16 handles, so the first starts at 10 and the second at 26. The call always
// succeeds.
int32_t rsi_ble_add_service(uuid_t uuid, rsi_ble_resp_add_serv_t* response) {
    (void)uuid;
    ble_fake::Worker& w = ble_fake::worker();
    response->serv_handler = &w;
    response->start_handle = w.next_handle;
    w.next_handle = static_cast<uint16_t>(w.next_handle + 16);
    return 0;
}

// Stores records in the order they are added, with the handles the registry chose. HostHeap is
// needed because push_back may allocate.
int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* attribute) {
    ble_fake::HostHeap host;
    std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
    ble_fake::worker().attributes.push_back(*attribute);
    return 0;
}
