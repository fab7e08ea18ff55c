// The vendor BLE calls as the firmware makes them (on kernel tasks, events on the kit thread),
// over the processor's BLE host connected to a fake controller that this test plays: it answers
// every command, withholds buffer credits until told, and injects what a central's controller
// would report. What bumble's controller cannot show is shown here: the silent radio, the
// accept and resolving lists, buffer-full backpressure and the statuses of misuse.
#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ble_fake_controller.h"
#include "firmware_env.h"
#include "rsi_ble_apis.h"
#include "rsi_ble_events.h"
#include "rsi_ble_gatt_apis.h"
#include "smp_crypto.h"
#include "vesk_nwp_control.h"

namespace {

using ble_fake_controller::Bytes;
using ble_fake_controller::FakeController;
using ble_fake_controller::kAclCredits;

// --- The firmware's side -------------------------------------------------------------------------

struct Seen {
    // Held for every access to the fields below, because callbacks write them on the kit thread
    // while a test reads them on its own.
    std::mutex mutex;
    std::vector<std::string> events;
    rsi_ble_event_enhance_conn_status_t connection{};
    rsi_ble_event_write_t write{};
    // Counted apart from events, so it never shows up in the lists that tests compare. It is never
    // reset: the count runs for the whole process.
    int more_data = 0;
};
Seen seen;

// Takes the lock itself, and std::mutex is not recursive, so a callback must release it before
// calling here. That is the reason for the inner blocks in on_connect and on_write.
void note(const std::string& name) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.events.push_back(name);
}

// Stores the details before noting the name, so a test that has seen "connected" reads this
// connection and not the previous one.
void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.connection = *e;
    }
    note("connected");
}
void on_disconnect(rsi_ble_event_disconnect_t*, uint16_t) {
    note("disconnected");
}
void on_write(uint16_t, rsi_ble_event_write_t* e) {
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.write = *e;
    }
    note("write");
}
void on_indication_done(uint16_t status, rsi_ble_set_att_resp_t*) {
    note(status == 0 ? "indication-confirmed" : "indication-failed");
}
void on_more_data(rsi_ble_event_le_dev_buf_ind_t*) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.more_data++;
}

// The events delivered so far, once the one named (if any) has come: the controller's reports
// reach the host on its own reader thread, so the kit thread's idleness alone proves nothing.
std::vector<std::string> take_events(const char* until = nullptr) {
    // Waits up to 2000 times 5 ms, about 10 seconds. Running out is no failure here: the caller's
    // comparison then shows the event missing. Without a name the loop is skipped.
    for (int i = 0; until != nullptr && i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            if (std::find(seen.events.begin(), seen.events.end(), until) != seen.events.end())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Lets events queued behind the awaited one arrive too, so an unwanted extra shows in the
    // list. The lock must be free here, as the callbacks need it to finish.
    EXPECT_TRUE(vesk_nwp_kit_wait_idle(10000));
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Empties the list, so the next call returns only what came after this one.
    return std::exchange(seen.events, {});
}

// Runs a vendor call on a kernel task and brings its status back. The captures are by reference,
// which relies on run_in_task returning only when the task is done.
int32_t in_task(const std::function<int32_t()>& call) {
    int32_t status = 0;
    firmware_env::run_in_task([&] { status = call(); });
    return status;
}

uuid_t uuid16(uint16_t value) {
    uuid_t u{};
    u.size = 2;
    u.val.val16 = value;
    return u;
}

// Fills in the vendor's attribute record and adds it from a task. The data is copied into the
// record's fixed array without a check, so it must fit. In property, 0x02 is read, 0x08 write,
// 0x10 notify and 0x20 indicate.
int32_t add(const rsi_ble_resp_add_serv_t& service, uint16_t handle, uint16_t type,
            uint8_t property, uint16_t config, const Bytes& data) {
    rsi_ble_req_add_att_t att{};
    att.serv_handler = service.serv_handler;
    att.handle = handle;
    att.config_bitmap = config;
    att.att_uuid = uuid16(type);
    att.property = property;
    att.data_len = static_cast<uint16_t>(data.size());
    memcpy(att.data, data.data(), data.size());
    return in_task([&] { return rsi_ble_add_attribute(&att); });
}

// Least significant octet first, so 0xC6 is the top one; its leading bits 11 mark the address as
// static random.
constexpr uint8_t kCentral[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};   // random static
constexpr uint8_t kStranger[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};  // random static

// Sets the parameters and starts advertising only if they were accepted; otherwise the status of
// the first call is returned. Policy 0 lets any central connect, and 3 only those on the accept
// list.
int32_t advertise(uint8_t filter_policy) {
    return in_task([&] {
        rsi_ble_ae_adv_params_t params{};
        params.adv_event_prop = 0x0013;
        params.primary_adv_intterval_min = 256;
        params.primary_adv_intterval_max = 512;
        params.primary_adv_chnl_map = 7;
        params.adv_filter_policy = filter_policy;
        int8_t power = 0;
        rsi_ble_ae_adv_enable_t enable{1, 1, 0, 0, 0};
        const int32_t status = rsi_ble_set_ae_params(&params, &power);
        return status != 0 ? status : rsi_ble_start_ae_advertising(&enable);
    });
}

// The suite's order matters: the radio is silent until SetUpTestSuite of the connected tests.
// As the firmware does once, before anything else; every test process needs it.
void register_callbacks() {
    firmware_env::start();
    firmware_env::run_in_task([] {
        // The callbacks are told apart by position alone: on_disconnect is second and on_connect
        // sixth here, and on_write is eighth and on_indication_done last in the GATT call.
        rsi_ble_gap_register_callbacks(nullptr, on_disconnect, nullptr, nullptr, nullptr,
                                       on_connect, nullptr, nullptr, nullptr);
        rsi_ble_gap_extended_register_callbacks(nullptr, on_more_data);
        rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, on_write, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        on_indication_done);
    });
}

// Waits for at least the expected number but returns the real one, so surplus events are noticed
// too. With 0 it only waits for the kit thread to go idle.
int more_data_events(int expected) {
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            if (seen.more_data >= expected)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(vesk_nwp_kit_wait_idle(10000));
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.more_data;
}

TEST(NwpBleApiSilentTest, WithoutAControllerAdvertisingStartsAndNobodyConnects) {
    register_callbacks();
    EXPECT_EQ(advertise(0), RSI_SUCCESS);
    const uint8_t value = 1;
    EXPECT_EQ(in_task([&] { return rsi_ble_notify_value(kCentral, 3, 1, &value); }),
              RSI_ERROR_BLE_NOT_CONNECTED);
    EXPECT_EQ(in_task([] { return rsi_ble_disconnect(kCentral); }), RSI_ERROR_BLE_NOT_CONNECTED);
    // No name is given, since no event should come; this waits only for the kit thread.
    EXPECT_TRUE(take_events().empty());
}

// The host, the fake controller and the attribute database are shared by the whole suite. Services
// that one test adds stay for the next, so tests work with the handles returned to them and must
// undo changes to lists and advertising themselves.
class NwpBleApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        register_callbacks();
        controller = new FakeController();
        char error[128] = {};
        ASSERT_TRUE(vesk_nwp_ble_start(controller->spec().c_str(), error, sizeof error)) << error;
        // One service whose value notifies, with a CCCD the firmware answers; no encryption.
        rsi_ble_resp_add_serv_t s{};
        ASSERT_EQ(in_task([&] { return rsi_ble_add_service(uuid16(0x180F), &s); }), 0);
        service = s;
        // The service takes four handles in a row: h for itself, h + 1 for the characteristic's
        // declaration, h + 2 for its value and h + 3 for the CCCD.
        const uint16_t h = s.start_handle;
        // The declaration holds the property bits, a zero octet, the value's handle and its UUID
        // 0x2A19, the last two least significant octet first. The handle must be that of the
        // attribute added next.
        ASSERT_EQ(add(s, h + 1, 0x2803, 0x02, 0,
                      {0x12, 0, static_cast<uint8_t>(h + 2), static_cast<uint8_t>((h + 2) >> 8),
                       0x19, 0x2A}),
                  0);
        // 0x12 is read plus notify. With the firmware answering, a write reaches on_write and
        // stays pending until the firmware responds.
        ASSERT_EQ(add(s, h + 2, 0x2A19, 0x12, RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS, {87}), 0);
        ASSERT_EQ(add(s, h + 3, 0x2902, 0x0A, RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS, {0, 0}), 0);
        value_handle = h + 2;
    }
    static void TearDownTestSuite() {
        // The host goes first, because it is still talking to the controller that is deleted next.
        vesk_nwp_ble_stop();
        delete controller;
        controller = nullptr;
    }
    // Ends a connection the test left open and takes its events, so that the next test starts
    // unconnected and with an empty list. A test that has already taken its last "disconnected"
    // must clear connected, or this waits the full 10 seconds for another.
    void TearDown() override {
        if (connected) {
            controller->disconnect();
            take_events("disconnected");
        }
    }
    // Use this for a central that is to stay connected, so that TearDown knows about it. The 1
    // gives the address type as random.
    void connect(const uint8_t (&address)[6]) {
        controller->connect(address, 1);
        connected = true;
    }

    static FakeController* controller;
    static rsi_ble_resp_add_serv_t service;
    static uint16_t value_handle;
    bool connected = false;
};
FakeController* NwpBleApiTest::controller = nullptr;
rsi_ble_resp_add_serv_t NwpBleApiTest::service{};
uint16_t NwpBleApiTest::value_handle = 0;

TEST_F(NwpBleApiTest, AttributesGoIntoTheLastServiceInRisingHandlesOnly) {
    rsi_ble_resp_add_serv_t second{};
    ASSERT_EQ(in_task([&] { return rsi_ble_add_service(uuid16(0x180A), &second); }), 0);
    // The first service occupies start_handle to start_handle + 3, so the next begins 4 later.
    // This holds only while no other service is added between the two.
    EXPECT_EQ(second.start_handle, service.start_handle + 4);
    struct Case {
        const char* what;
        const rsi_ble_resp_add_serv_t& into;
        uint16_t handle;
    } cases[] = {
        {"an earlier service", service, static_cast<uint16_t>(second.start_handle + 1)},
        {"the service's own handle", second, second.start_handle},
    };
    for (const Case& c : cases)
        EXPECT_EQ(add(c.into, c.handle, 0x2A29, 0x02, 0, {'x'}), RSI_ERROR_BLE_DATABASE) << c.what;
    // The handle is a good one here, so the refusal is about the length, and it has a status of
    // its own.
    EXPECT_EQ(add(second, second.start_handle + 1, 0x2902, 0x0A, 0, {0}), RSI_ERROR_INVALID_PARAM)
        << "a CCCD is two bytes";
}

TEST_F(NwpBleApiTest, OnlyTheAcceptListConnectsWhenTheFilterAsksForIt) {
    ASSERT_EQ(in_task([] { return rsi_ble_clear_acceptlist(); }), 0);
    ASSERT_EQ(in_task([] { return rsi_ble_addto_acceptlist(kCentral, 1); }), 0);
    ASSERT_EQ(advertise(3), 0);
    // Goes to the controller directly and not through connect(), because this central should not
    // be left for TearDown to disconnect.
    controller->connect(kStranger, 1);
    // The fake controller lets the stranger through, so the host itself has to check the list and
    // end the connection.
    EXPECT_TRUE(controller->wait_command(0x0406));  // Disconnect, at once
    controller->disconnect();
    connect(kCentral);
    // The exact list matters: neither a "connected" nor a "disconnected" for the stranger may
    // stand beside the accepted central's event.
    EXPECT_EQ(take_events("connected"), std::vector<std::string>{"connected"})
        << "a refused central is never reported";
    // Advertising settings outlast the test, so the filter is lifted again for those that follow.
    ASSERT_EQ(advertise(0), 0);
}

TEST_F(NwpBleApiTest, APrivateAddressIsReportedAsTheIdentityItResolvesTo) {
    const vesk_nwp::ble::Key128 irk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The keys record carries the IRK least significant octet first; ah takes it the other way.
    uint8_t record_irk[16];
    for (int i = 0; i < 16; ++i)
        record_irk[i] = irk[15 - i];
    ASSERT_EQ(in_task([&] {
                  return rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, 1, kCentral, record_irk,
                                            record_irk);
              }),
              0);
    ASSERT_EQ(in_task([] { return rsi_ble_set_addr_resolution_enable(1, 900); }), 0);
    // The top octet 0x4A starts with the bits 01, as a resolvable private address requires; with
    // others the host would not try to resolve it.
    const uint32_t prand = 0x4A5B6C;
    const uint32_t hash = vesk_nwp::ble::ah(irk, prand);
    // The address is also least significant octet first: the three octets of the hash, then prand
    // from 0x6C up to 0x4A.
    const uint8_t rpa[6] = {static_cast<uint8_t>(hash),
                            static_cast<uint8_t>(hash >> 8),
                            static_cast<uint8_t>(hash >> 16),
                            0x6C,
                            0x5B,
                            0x4A};
    connect(rpa);
    ASSERT_EQ(take_events("connected"), std::vector<std::string>{"connected"});
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The event carries both addresses: the identity in dev_addr and the one used over the air in
    // peer_resolvlable_addr.
    EXPECT_EQ(memcmp(seen.connection.dev_addr, kCentral, 6), 0);
    EXPECT_EQ(memcmp(seen.connection.peer_resolvlable_addr, rpa, 6), 0);
    // 0x18 is 24 units of 1.25 ms, or 30 ms, and 0xC8 is 200 units of 10 ms, or 2 seconds.
    EXPECT_EQ(seen.connection.conn_interval, 0x18);
    EXPECT_EQ(seen.connection.supervision_timeout, 0xC8);
    // Calls name the central by its identity.
    EXPECT_EQ(in_task([] { return rsi_ble_set_data_len(kCentral, 251, 17040); }), 0);
    EXPECT_EQ(in_task([&] { return rsi_ble_set_data_len(rpa, 251, 17040); }),
              RSI_ERROR_BLE_NOT_CONNECTED);
    // An entry left here would make kCentral count as bonded in later tests, which rely on its
    // subscriptions ending with the connection.
    EXPECT_EQ(in_task([] {
                  return rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, nullptr, nullptr, nullptr);
              }),
              0);
}

TEST_F(NwpBleApiTest, AFullBufferAnswersMinus31UntilTheMoreDataEvent) {
    connect(kCentral);
    take_events("connected");
    // The firmware answers the subscription write; answers with nothing waiting are refused.
    const uint16_t cccd = static_cast<uint16_t>(value_handle + 1);
    // An ATT Write Request (0x12) on channel 4, setting the CCCD to 0x0001 for notifications. The
    // handle's high octet is written as a plain 0x00, so the handle must stay below 256.
    controller->l2cap(0x0004, {0x12, static_cast<uint8_t>(cccd), 0x00, 0x01, 0x00});
    EXPECT_EQ(take_events("write"), std::vector<std::string>{"write"});
    EXPECT_EQ(in_task([] { return rsi_ble_gatt_write_response(kCentral, 0); }), 0);
    // The first response used up the pending write, so the same call a moment later has nothing to
    // answer.
    EXPECT_EQ(in_task([] { return rsi_ble_gatt_write_response(kCentral, 0); }),
              RSI_ERROR_BLE_NO_PENDING_REQUEST);
    const uint8_t one = 1;
    EXPECT_EQ(
        in_task([&] { return rsi_ble_gatt_read_response(kCentral, 0, value_handle, 0, 1, &one); }),
        RSI_ERROR_BLE_NO_PENDING_REQUEST);
    // The CCCD has only the notification bit set, and indications need the other one.
    EXPECT_EQ(in_task([&] { return rsi_ble_indicate_value(kCentral, value_handle, 1, &one); }),
              RSI_ERROR_BLE_NOT_PERMITTED)
        << "notifications only";

    ASSERT_EQ(in_task([] { return rsi_ble_set_wo_resp_notify_buf_info(kCentral, 1, 1); }), 0);
    // A notification spends 3 octets of the MTU on its code and handle: 23 - 3 leaves 20 for the
    // value, so 21 is refused.
    const Bytes value(20, 0xA5);  // ATT_MTU 23
    EXPECT_EQ(
        in_task([&] { return rsi_ble_notify_value(kCentral, value_handle, 21, value.data()); }),
        RSI_ERROR_INVALID_PARAM)
        << "longer than ATT_MTU - 3";
    // Each notification is one ACL packet; the controller has two credits and gives none back.
    int32_t status = 0;
    int sent = 0;
    // Sends until a call is refused. The limit of 40 only stops the loop should the buffer never
    // fill.
    while (sent < 40 && (status = in_task([&] {
                             return rsi_ble_notify_value(kCentral, value_handle, 20, value.data());
                         })) == 0)
        ++sent;
    EXPECT_EQ(status, RSI_ERROR_BLE_DEV_BUF_FULL);
    // More are accepted than the controller has credits for, so the host must be holding at least
    // one itself.
    EXPECT_GE(sent, kAclCredits + 1);
    // The event must wait for room: none may come while the controller still withholds its
    // credits.
    EXPECT_EQ(more_data_events(0), 0);
    // Gives back one credit for each accepted notification, which is enough for all those held to
    // go out.
    controller->credit(static_cast<uint16_t>(sent));
    EXPECT_EQ(more_data_events(1), 1);
    // All accepted notifications were sent, and the refused one was not queued. The extra packet
    // is the Write Response.
    EXPECT_EQ(controller->acl_packets(), static_cast<size_t>(sent + 1)) << "with the response";
    EXPECT_EQ(
        in_task([&] { return rsi_ble_notify_value(kCentral, value_handle, 20, value.data()); }), 0);
    const std::vector<Bytes> pdus = controller->att_pdus();
    ASSERT_FALSE(pdus.empty());
    EXPECT_EQ(pdus.front(), Bytes{0x13}) << "the subscription's Write Response";
}

// The central's Write Request of value to handle, answered by the firmware.
void subscribe(FakeController* controller, uint16_t cccd, uint8_t bits, const uint8_t* central) {
    controller->l2cap(
        0x0004, {0x12, static_cast<uint8_t>(cccd), static_cast<uint8_t>(cccd >> 8), bits, 0x00});
    EXPECT_EQ(take_events("write"), std::vector<std::string>{"write"});
    EXPECT_EQ(in_task([&] { return rsi_ble_gatt_write_response(central, 0); }), 0);
}

TEST_F(NwpBleApiTest, ABondedCentralKeepsItsSubscriptionsAcrossReconnectionsAndNobodyElse) {
    uint8_t irk[16] = {};
    // The entry in the resolving list is what makes kCentral a bonded central to the host. It
    // connects with its identity address, so nothing has to be resolved.
    ASSERT_EQ(
        in_task([&] { return rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, 1, kCentral, irk, irk); }),
        0);
    const uint8_t one = 1;
    auto notify = [&] {
        return in_task([&] { return rsi_ble_notify_value(kCentral, value_handle, 1, &one); });
    };
    connect(kCentral);
    take_events("connected");
    subscribe(controller, static_cast<uint16_t>(value_handle + 1), 0x01, kCentral);
    EXPECT_EQ(notify(), 0);
    controller->disconnect();
    take_events("disconnected");

    connect(kCentral);
    take_events("connected");
    // No CCCD was written on this connection, so the permission can only come from the earlier
    // one.
    EXPECT_EQ(notify(), 0) << "subscribed still";
    controller->disconnect();
    take_events("disconnected");

    connect(kStranger);
    take_events("connected");
    // The kept subscription belongs to the bonded identity and not to the CCCD in general, so this
    // central starts with none.
    EXPECT_EQ(in_task([&] { return rsi_ble_notify_value(kStranger, value_handle, 1, &one); }),
              RSI_ERROR_BLE_NOT_PERMITTED)
        << "another central finds nothing subscribed";
    controller->disconnect();
    take_events("disconnected");
    // The last disconnection has been taken already, so TearDown has nothing to wait for.
    connected = false;
    ASSERT_EQ(in_task([] {
                  return rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, nullptr, nullptr, nullptr);
              }),
              0);
}

// The same steps as for the bonded central but without the resolving list entry, so the
// reconnection must find the CCCD cleared.
TEST_F(NwpBleApiTest, AnUnbondedCentralsSubscriptionsEndWithItsConnection) {
    const uint8_t one = 1;
    connect(kCentral);
    take_events("connected");
    subscribe(controller, static_cast<uint16_t>(value_handle + 1), 0x01, kCentral);
    controller->disconnect();
    take_events("disconnected");
    connect(kCentral);
    take_events("connected");
    EXPECT_EQ(in_task([&] { return rsi_ble_notify_value(kCentral, value_handle, 1, &one); }),
              RSI_ERROR_BLE_NOT_PERMITTED);
}

TEST_F(NwpBleApiTest, ALocalValueSetsTheSubscriptionWithoutTheCentralWritingIt) {
    const uint8_t one = 1;
    const uint16_t cccd = static_cast<uint16_t>(value_handle + 1);
    // Sets a value from the firmware's side, with the length taken from the bytes given, so the
    // cases below can try wrong lengths.
    auto set = [](uint16_t handle, const Bytes& value) {
        return in_task([&] {
            return rsi_ble_set_local_att_value(handle, static_cast<uint16_t>(value.size()),
                                               value.data());
        });
    };
    auto notify = [&] {
        return in_task([&] { return rsi_ble_notify_value(kCentral, value_handle, 1, &one); });
    };
    connect(kCentral);
    take_events("connected");
    // Shows that the connection starts unsubscribed, so the success further down comes from the
    // local value alone.
    ASSERT_EQ(notify(), RSI_ERROR_BLE_NOT_PERMITTED);
    EXPECT_EQ(set(cccd, {0x01, 0x00}), RSI_SUCCESS);
    EXPECT_EQ(notify(), RSI_SUCCESS);
    // Only a central's writes are reported as events; the firmware already knows what it set
    // itself.
    EXPECT_TRUE(take_events().empty()) << "nothing reported to the firmware";
    struct Refused {
        const char* what;
        uint16_t handle;
        Bytes value;
        int32_t status;
    } refused[] = {
        {"a CCCD of one octet", cccd, {0x00}, RSI_ERROR_INVALID_PARAM},
        {"a CCCD of three octets", cccd, {0x00, 0x00, 0x00}, RSI_ERROR_INVALID_PARAM},
        {"a value longer than any", value_handle, Bytes(RSI_BLE_MAX_ATT_DATA + 1, 1),
         RSI_ERROR_INVALID_PARAM},
        {"a handle not in the database", 0x0FFF, {0x01, 0x00}, RSI_ERROR_BLE_DATABASE},
        {"a declaration",
         static_cast<uint16_t>(value_handle - 1),
         {0x01, 0x00},
         RSI_ERROR_BLE_DATABASE},
        {"the service", service.start_handle, {0x01, 0x00}, RSI_ERROR_BLE_DATABASE},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(set(r.handle, r.value), r.status) << r.what;
    EXPECT_EQ(notify(), RSI_SUCCESS) << "a refused value changes nothing";
    // Clearing both bits withdraws the permission at once, on the same connection.
    EXPECT_EQ(set(cccd, {0x00, 0x00}), RSI_SUCCESS);
    EXPECT_EQ(notify(), RSI_ERROR_BLE_NOT_PERMITTED);
}

TEST_F(NwpBleApiTest, AnIndicationOutstandingAtTheDisconnectionEndsAsAFailure) {
    rsi_ble_resp_add_serv_t s{};
    ASSERT_EQ(in_task([&] { return rsi_ble_add_service(uuid16(0x1801), &s); }), 0);
    const uint16_t h = s.start_handle;
    ASSERT_EQ(
        add(s, h + 1, 0x2803, 0x02, 0,
            {0x20, 0, static_cast<uint8_t>(h + 2), static_cast<uint8_t>((h + 2) >> 8), 0x05, 0x2A}),
        0);
    // 0x20 is indicate only. The service is new to the shared database and so becomes the last
    // one, which is what lets these attributes be added.
    ASSERT_EQ(add(s, h + 2, 0x2A05, 0x20, RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS, {0, 0, 0, 0}), 0);
    ASSERT_EQ(add(s, h + 3, 0x2902, 0x0A, RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS, {0, 0}), 0);
    connect(kCentral);
    take_events("connected");
    // 0x02 is the indication bit; with 0x01 the indication below would not be permitted.
    subscribe(controller, static_cast<uint16_t>(h + 3), 0x02, kCentral);
    // The handles 0x0001 to 0xFFFF, each least significant octet first.
    const uint8_t range[4] = {1, 0, 0xFF, 0xFF};
    ASSERT_EQ(in_task([&] {
                  return rsi_ble_indicate_value(kCentral, static_cast<uint16_t>(h + 2), 4, range);
              }),
              0);
    // The central never confirmed, so the indication is still outstanding when the link drops.
    controller->disconnect();
    connected = false;
    // The order is part of the check: the firmware hears that its indication failed before it
    // hears that the central is gone.
    EXPECT_EQ(take_events("disconnected"),
              (std::vector<std::string>{"indication-failed", "disconnected"}));
}

}  // namespace
