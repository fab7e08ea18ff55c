// The real BLE worker (thread, device, event processor, transmitter) on the fake processor of
// ble_fake_nwp.h and the NVM service over the simulated flash store (started as at boot, behind a
// stand-in for record "wifi"), with the Nordic and HM10 UART services registered. Radio events are
// queued to the worker as the kit's callbacks queue them. One rig per test process (the worker
// exists once per boot); include after ble_fake_nwp.h, in one source file.
#pragma once

#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "applications/services/ble/service/ble_service.h"
#include "applications/services/ble/service/ble_service_config.h"
#include "applications/services/ble/worker/ble_worker.h"
#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/event_processor/ble_event_processor.h"
#include "applications/services/nvm/nvm.h"
#include "ble_fake_nwp.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "nvm_test_service.h"
#include "vesk_host_kernel.h"

namespace ble_rig {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t CENTRAL[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC0};
inline constexpr uint8_t OTHER_CENTRAL[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xC0};
// A handle nothing is registered at: reading it is the queue's barrier.
inline constexpr uint16_t BARRIER_HANDLE = 0xFFF0;

struct Rig {
    Nvm* nvm = nullptr;
    BleWorker* worker = nullptr;
    VeskMessageQueue* service_queue = nullptr;  // Runs the services queue; never taken here
    BleServiceObject* nordic = nullptr;
    BleServiceObject* hm10 = nullptr;
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> reports;  // what the front-end was told
};

inline size_t discard_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    return size;
}
inline const BleIntercomLink LINK = {reinterpret_cast<IntercomChannel*>(1), discard_tx};

inline void on_connection_changed(void* context, bool connected, const char* address) {
    Rig* rig = static_cast<Rig*>(context);
    ble_fake_nwp::HostHeap host;
    std::lock_guard<std::mutex> guard(rig->mutex);
    rig->reports.emplace_back(connected, address);
}

// The NVM service once per process.
inline Nvm* start_nvm() {
    return nvm_test_service::start_once("ble-rig");
}

// The worker, advertising, once per process.
inline Rig& rig() {
    static Rig* r = [] {
        Rig* made = new Rig;
        made->nvm = start_nvm();
        firmware_env::run_in_task([&] {
            made->worker = ble_worker_init(on_connection_changed, made);
            made->service_queue = vesk_message_queue_alloc(64, sizeof(BleServiceObjectMessage*));
            made->nordic = ble_service_alloc(&service_config[BleServiceIndexNordicUart],
                                             made->service_queue, &LINK);
            made->hm10 = ble_service_alloc(&service_config[BleServiceIndexHm10Uart],
                                           made->service_queue, &LINK);
            EXPECT_TRUE(ble_worker_register_service(made->nordic));
            EXPECT_TRUE(ble_worker_register_service(made->hm10));
            EXPECT_TRUE(ble_worker_start());
        });
        return made;
    }();
    return *r;
}

// The tick moves only when the test says so while in scope.
class ManualTick {
  public:
    ManualTick() { vesk_host_tick_set_manual(true); }
    ~ManualTick() { vesk_host_tick_set_manual(false); }
    ManualTick(const ManualTick&) = delete;
    ManualTick& operator=(const ManualTick&) = delete;

    // One tick at a time until done() or limit ticks; the ticks it took.
    uint32_t advance_until(const std::function<bool()>& done, uint32_t limit = 5000) {
        uint32_t ticks = 0;
        while (!done() && ticks < limit) {
            vesk_host_tick_advance(1);
            ticks++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return ticks;
    }
};

template <typename Record>
void spawn(BleIncomingNwpEventType type, const Record& record) {
    firmware_env::run_in_task([&] {
        EXPECT_TRUE(ble_incoming_nwp_event_processor_spawn_event(rig().worker->event_proc, type,
                                                                 sizeof record, &record));
    });
}

// Returns once the worker has run everything queued before.
inline void barrier() {
    auto barriers = [] {
        size_t n = 0;
        for (const auto& c : ble_fake_nwp::calls("att_error_response")) {
            n += c.handle == BARRIER_HANDLE ? 1 : 0;
        }
        return n;
    };
    const size_t before = barriers();
    rsi_ble_read_req_t read{};
    memcpy(read.dev_addr, CENTRAL, 6);
    read.handle = BARRIER_HANDLE;
    spawn(BleIncomingNwpEventTypeReadRequest, read);
    EXPECT_TRUE(firmware_env::eventually([&] { return barriers() > before; }));
}

inline BleDeviceState state() {
    return ble_device_get_state(rig().worker->device);
}

inline void connect(const uint8_t (&address)[6] = CENTRAL) {
    rsi_ble_event_enhance_conn_status_t event{};
    memcpy(event.dev_addr, address, 6);
    event.role = 1;
    event.conn_interval = 24;
    event.supervision_timeout = 400;
    spawn(BleIncomingNwpEventTypeConnected, event);
    barrier();
}

inline void disconnect(const uint8_t (&address)[6] = CENTRAL) {
    rsi_ble_event_disconnect_t event{};
    memcpy(event.dev_addr, address, 6);
    spawn(BleIncomingNwpEventTypeDisconnected, event);
    barrier();
}

inline void set_mtu(uint16_t mtu) {
    rsi_ble_event_mtu_t event{};
    memcpy(event.dev_addr, CENTRAL, 6);
    event.mtu_size = mtu;
    spawn(BleIncomingNwpEventTypeMtu, event);
}

// The encryption record a pairing with this central produces (key and all distinct).
inline rsi_bt_event_encryption_enabled_t encryption_record(uint8_t seed = 0x50) {
    rsi_bt_event_encryption_enabled_t record{};
    memcpy(record.dev_addr, CENTRAL, 6);
    record.enabled = 1;
    record.sc_enable = 1;
    for (uint8_t i = 0; i < 16; i++) {
        record.localltk[i] = static_cast<uint8_t>(seed + i);
    }
    return record;
}

inline rsi_bt_event_le_security_keys_t security_keys() {
    rsi_bt_event_le_security_keys_t keys{};
    memcpy(keys.dev_addr, CENTRAL, 6);
    for (uint8_t i = 0; i < 16; i++) {
        keys.local_irk[i] = static_cast<uint8_t>(0x20 + i);
        keys.remote_irk[i] = static_cast<uint8_t>(0x30 + i);
    }
    keys.Identity_addr_type = 0;
    memcpy(keys.Identity_addr, CENTRAL, 6);
    return keys;
}

inline void encrypt(const rsi_bt_event_encryption_enabled_t& record = encryption_record()) {
    spawn(BleIncomingNwpEventTypeSmpEncryptStarted, record);
    barrier();
}

inline void write(uint16_t handle, const Bytes& value, uint8_t type = RSI_BLE_WRITE_REQUEST) {
    rsi_ble_event_write_t event{};
    memcpy(event.dev_addr, CENTRAL, 6);
    event.pkt_type = type;
    event.handle[0] = static_cast<uint8_t>(handle);
    event.handle[1] = static_cast<uint8_t>(handle >> 8);
    event.length = static_cast<uint8_t>(value.size());
    if (!value.empty()) {
        memcpy(event.att_value, value.data(), value.size());
    }
    spawn(BleIncomingNwpEventTypeWrite, event);
    barrier();
}

inline std::vector<std::pair<bool, std::string>> reports() {
    std::lock_guard<std::mutex> guard(rig().mutex);
    return rig().reports;
}

// No central, no bond, nothing recorded: where each test starts.
inline void clean_slate() {
    rig();
    if (state() == BleDeviceStateConnected) {
        disconnect();
    }
    firmware_env::run_in_task([] { ble_worker_forget_pairing(); });
    ble_fake_nwp::reset();
    std::lock_guard<std::mutex> guard(rig().mutex);
    rig().reports.clear();
}

inline Bytes stored_bond() {
    Bytes out;
    firmware_env::run_in_task([&] {
        size_t size = 0;
        if (nvm_exists(rig().nvm, NvmKeyBlePairingData, &size)) {
            out.resize(size);
            EXPECT_TRUE(nvm_read(rig().nvm, NvmKeyBlePairingData, out.data(), size));
        }
    });
    return out;
}

}  // namespace ble_rig
