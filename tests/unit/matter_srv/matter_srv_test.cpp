// The Matter service whole on the running firmware: the NVM service on a temporary state
// directory, the local IP stack, the status lights on the simulated PWM, and a link object without
// a port whose transmit side a stand-in loop plays. Frames go in as the link's receive thread
// hands them over; every frame the service sends is seen byte for byte. One service per process:
// each test starts its own.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/intercom/intercom_i.h"
#include "applications/services/matter/matter_frame.h"
#include "applications/services/matter/matter_srv.h"
#include "applications/services/network/network.h"
#include "applications/services/nvm/nvm.h"
#include "applications/services/status_lights/status_lights.h"
#include "applications/services/status_lights/status_lights_i.h"
#include "applications/services/wifi/wifi.h"
#include "chip/app/clusters/clusters.h"
#include "chip/app/onboarding_codes.h"
#include "chip/app/server.h"
#include "chip/crypto/crypto.h"
#include "chip/platform/platform_manager.h"
#include "core/kernel.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "link_stand_in.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "test_providers.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/pwm.h"
#include "vesk_hal/random.h"
#include "vesk_host_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using firmware_env::eventually;
using firmware_env::run_in_task;
using link_test::LinkStandIn;
using matter_srv_test::initialization;
namespace DeviceEventType = chip::DeviceLayer::DeviceEventType;

constexpr char WRONG_FRAME[] =
    "Wrong frame type, even though protocol version had been verified by Intercom";

int32_t nvm_hook(void*) {
    nvm_on_system_start();
    return 0;
}

VeskState* gLinkState = nullptr;

int32_t status_lights_body(void*) {
    status_lights_run(status_lights_alloc(nullptr, gLinkState));
}

std::string gStateDir;

void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(gStateDir, error);
}

Bytes frame_of(uint8_t type, uint8_t byte2 = 0) {
    Bytes frame(MATTER_FRAME_SIZE, 0);
    frame[0] = type;
    frame[2] = byte2;
    return frame;
}

Bytes initialization_frame(const Bytes& cd, uint8_t hw_number, const std::string& hw_text) {
    Bytes frame = frame_of(MatterIntercomFrameTypeInitialization, hw_number);
    memcpy(&frame[3], hw_text.data(), hw_text.size());
    if (!cd.empty())
        memcpy(&frame[24], cd.data(), cd.size());
    frame[536] = static_cast<uint8_t>(cd.size());
    frame[537] = static_cast<uint8_t>(cd.size() >> 8);
    return frame;
}

const Bytes STATE_OFF = frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff);
const Bytes STATE_ON = frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
const Bytes BACKEND_READY = frame_of(MatterIntercomFrameTypeBackendReady);
const Bytes FABRICS_0 = frame_of(MatterIntercomFrameTypeFabricCountUpdate, 0);
const Bytes STARTED =
    frame_of(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusStarted);
const Bytes COMPLETE =
    frame_of(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusComplete);
const Bytes FAILED =
    frame_of(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusFailed);

class MatterSrvTest : public testing::Test {
  protected:
    // before_matter runs once the NVM service is up, before the Matter service starts.
    void start(const std::function<void(Nvm*)>& before_matter = nullptr) {
        firmware_env::start();
        vesk_record_init();
        vesk_hal_clock_init_early();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "matter-srv-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        gStateDir = pattern;
        atexit(remove_state_dir);
        vesk_chip_state_set_dir(gStateDir.c_str());
        run_in_task([&] {
            // The stack's random bytes and PSA's entropy come from the board's generator.
            vesk_hal_random_init();
            vesk_hal_pwm_init();
            for (IntercomChannel& channel : link_.channels)
                intercom_channel_init(&channel, &link_);
        });
        loop_ = new LinkStandIn(&link_);
        run_in_task([&] {
            VeskThread* hook = vesk_thread_alloc_ex("Hook thread", 2560, nvm_hook, nullptr);
            vesk_thread_start(hook);
            network_on_system_start();
            vesk_record_create(RECORD_WIFI, vesk_pubsub_alloc());
            gLinkState = vesk_state_alloc(1);
            *static_cast<uint8_t*>(vesk_state_acquire(gLinkState)) = IntercomStatusUnknown;
            vesk_state_release(gLinkState);
            VeskThread* lights =
                vesk_thread_alloc_ex("StatusLightsSrv", 64 * 1024, status_lights_body, nullptr);
            vesk_thread_start(lights);
            vesk_thread_join(hook);
            vesk_thread_free(hook);
            if (before_matter)
                before_matter(static_cast<Nvm*>(vesk_record_open(RECORD_NVM)));
            vesk_record_create(RECORD_INTERCOM, &link_);
            VeskThread* matter = vesk_thread_alloc_ex("MatterSrv", 64 * 1024, matter_srv, nullptr);
            vesk_thread_start(matter);
        });
        deliver_raw(IntercomChannelIdMax,
                    {IntercomMetaFrameTypeChannelReady, IntercomChannelIdMatter});
        // The service declares its channel once the stack runs.
        ASSERT_TRUE(eventually([&] {
            for (const Bytes& meta : loop_->frames(IntercomChannelIdMax)) {
                if (meta.size() >= 2 && meta[0] == IntercomMetaFrameTypeChannelReady &&
                    meta[1] == IntercomChannelIdMatter)
                    return true;
            }
            return false;
        }));
    }

    void deliver_raw(uint8_t channel, const Bytes& payload) {
        IntercomFrame frame{};
        intercom_build_frame(&frame, channel, payload.data(), payload.size());
        run_in_task([&] { ASSERT_TRUE(intercom_rx_handle_frame(&link_, &frame)); });
    }
    void deliver(const Bytes& frame) { deliver_raw(IntercomChannelIdMatter, frame); }

    // Runs fn on the Matter thread with the stack lock held and waits for it.
    static void on_matter_thread(const std::function<void()>& fn) {
        struct Work {
            const std::function<void()>* fn;
            std::atomic<bool> done{false};
        } work{&fn};
        run_in_task([&] {
            auto run = [](intptr_t arg) {
                auto* w = reinterpret_cast<Work*>(arg);
                (*w->fn)();
                w->done.store(true);
            };
            ASSERT_EQ(chip::DeviceLayer::PlatformMgr().ScheduleWork(
                          run, reinterpret_cast<intptr_t>(&work)),
                      CHIP_NO_ERROR);
        });
        ASSERT_TRUE(eventually([&] { return work.done.load(); }));
    }

    // Everything the service sent on the Matter channel so far, once the work queued before this
    // call has run.
    std::vector<Bytes> sent() {
        on_matter_thread([] {});
        return loop_->frames(IntercomChannelIdMatter);
    }
    // Frames sent after the first `from`, waiting until there are `count` of them.
    std::vector<Bytes> sent_since(size_t from, size_t count) {
        EXPECT_TRUE(eventually([&] { return sent().size() >= from + count; }));
        const std::vector<Bytes> all = sent();
        return std::vector<Bytes>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
    }

    void initialize() {
        deliver(initialization_frame({0xCD, 0x01, 0x02}, 7, "rev-7"));
        ASSERT_EQ(sent_since(0, 3), (std::vector<Bytes>{STATE_OFF, FABRICS_0, BACKEND_READY}));
    }

    static void post(const chip::DeviceLayer::ChipDeviceEvent& event) {
        run_in_task(
            [&] { ASSERT_EQ(chip::DeviceLayer::PlatformMgr().PostEvent(&event), CHIP_NO_ERROR); });
    }

    Intercom& link_ = *new Intercom{};  // the service uses it for the life of the process
    LinkStandIn* loop_ = nullptr;
};

void advance(uint32_t ms) {
    vesk_host_tick_advance(ms);
}

TEST_F(MatterSrvTest, InitializationIsAppliedOnTheMatterThreadThenStateFabricCountAndReadyGoBack) {
    start();
    initialize();
    const matter_srv_test::Initialization seen = initialization();
    EXPECT_EQ(seen.cd, (Bytes{0xCD, 0x01, 0x02}));
    EXPECT_EQ(seen.hardware_number, 7);
    EXPECT_EQ(seen.hardware_text, "rev-7");
    EXPECT_EQ(seen.calls, 1);
    void* matter_thread = nullptr;
    on_matter_thread([&] { matter_thread = vesk_thread_get_current_id(); });
    EXPECT_EQ(seen.thread, matter_thread);

    // The other side restarted and sends a new frame: applied, and nothing starts twice.
    deliver(initialization_frame(Bytes(512, 0xAB), 8, "rev-8"));
    EXPECT_EQ(sent().size(), 3u);
    const matter_srv_test::Initialization again = initialization();
    EXPECT_EQ(again.calls, 2);
    EXPECT_EQ(again.cd, Bytes(512, 0xAB));
    EXPECT_EQ(again.hardware_text, "rev-8");
}

TEST_F(MatterSrvTest, SwitchStateFromTheOtherSideComesBackOnceAndUnknownCountsAsOff) {
    start();
    initialize();
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    EXPECT_EQ(sent_since(3, 1), std::vector<Bytes>{STATE_ON});
    bool on = false;
    on_matter_thread([&] { OnOffServer::Instance().getOnOffValue(1, &on); });
    EXPECT_TRUE(on);
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateUnknown));
    EXPECT_EQ(sent_since(4, 1), std::vector<Bytes>{STATE_OFF});
    on_matter_thread([&] { OnOffServer::Instance().getOnOffValue(1, &on); });
    EXPECT_FALSE(on);
}

TEST_F(MatterSrvTest, StartupModesSetStartUpOnOffAndLastMeansNull) {
    start();
    initialize();
    struct Case {
        uint8_t mode;
        std::optional<uint8_t> want;
    };
    for (const Case& c :
         {Case{MatterSwitchStartupModeToggle, 2}, Case{MatterSwitchStartupModeOn, 1},
          Case{MatterSwitchStartupModeOff, 0}, Case{MatterSwitchStartupModeLast, std::nullopt}}) {
        deliver(frame_of(MatterIntercomFrameTypeSwitchStartupMode, c.mode));
        std::optional<uint8_t> value = 0x55;
        on_matter_thread(
            [&] { chip::app::Clusters::OnOff::Attributes::GetStartUpOnOff(1, value); });
        EXPECT_EQ(value, c.want) << int(c.mode);
    }
}

TEST_F(MatterSrvTest, FramesOfWrongSizeTypeOrRangeAreNotActedOn) {
    start();
    initialize();
    deliver(frame_of(MatterIntercomFrameTypeSwitchStartupMode, MatterSwitchStartupModeOn));
    Bytes short_on = frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
    short_on.pop_back();
    Bytes long_cd = initialization_frame({}, 1, "x");
    long_cd[536] = 0x01;  // 513 bytes
    long_cd[537] = 0x02;
    const Bytes cases[] = {
        short_on,
        frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateMax),
        frame_of(MatterIntercomFrameTypeSwitchStartupMode, 7),
        frame_of(MatterIntercomFrameTypeBackendReady),
        frame_of(MatterIntercomFrameTypePairingCodes),
        frame_of(MatterIntercomFrameTypeCommissionStatus),
        frame_of(MatterIntercomFrameTypeFabricCountUpdate),
        frame_of(MatterIntercomFrameTypeMax),
        frame_of(0xFF),
        long_cd,
    };
    for (const Bytes& frame : cases) {
        firmware_env::LogCapture log;
        deliver(frame);
        EXPECT_NE(log.text().find(WRONG_FRAME), std::string::npos) << int(frame[0]);
    }
    EXPECT_EQ(sent().size(), 3u);
    bool on = true;
    std::optional<uint8_t> startup;
    on_matter_thread([&] {
        OnOffServer::Instance().getOnOffValue(1, &on);
        chip::app::Clusters::OnOff::Attributes::GetStartUpOnOff(1, startup);
    });
    EXPECT_FALSE(on);
    EXPECT_EQ(startup, std::optional<uint8_t>(1));
    EXPECT_EQ(initialization().calls, 1);
}

// The codes the stack makes for this device, as the other side must see them.
void expected_codes(std::string& qr, std::string& manual) {
    char qr_text[MATTER_QR_CODE_SIZE] = {};
    char manual_text[MATTER_MANUAL_CODE_SIZE] = {};
    chip::MutableCharSpan qr_span(qr_text), manual_span(manual_text);
    ASSERT_EQ(chip::GetQRCode(qr_span, chip::kRendezvousOnNetwork), CHIP_NO_ERROR);
    ASSERT_EQ(chip::GetManualPairingCode(manual_span, chip::kRendezvousOnNetwork), CHIP_NO_ERROR);
    qr = qr_text;
    manual = manual_text;
}

TEST_F(MatterSrvTest, CommissionOpensTheWindowFor900SecondsAndSendsTheCodesOnce) {
    start();
    initialize();
    bool open = true;
    on_matter_thread([&] {
        open =
            chip::Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
    });
    EXPECT_FALSE(open);  // only the other side opens it

    vesk_host_tick_set_manual(true);
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    const std::vector<Bytes> after = sent_since(3, 1);
    ASSERT_EQ(after.size(), 1u);
    const Bytes& codes = after[0];
    ASSERT_EQ(codes.size(), size_t{MATTER_FRAME_SIZE});
    EXPECT_EQ(codes[0], MatterIntercomFrameTypePairingCodes);
    EXPECT_EQ(codes[2], 1);
    std::string qr, manual;
    on_matter_thread([&] { expected_codes(qr, manual); });
    ASSERT_EQ(manual.size(), 11u);
    const std::string shown_qr(reinterpret_cast<const char*>(&codes[3]));
    const std::string shown_manual(reinterpret_cast<const char*>(&codes[259]));
    EXPECT_EQ(shown_qr, qr);
    EXPECT_EQ(shown_manual,
              manual.substr(0, 4) + "-" + manual.substr(4, 3) + "-" + manual.substr(7));
    Bytes expected = frame_of(MatterIntercomFrameTypePairingCodes, 1);
    memcpy(&expected[3], shown_qr.data(), shown_qr.size());
    memcpy(&expected[259], shown_manual.data(), shown_manual.size());
    EXPECT_EQ(codes, expected);  // everything else zero

    // A second Commission half-way resends the codes and leaves the window's time as it was.
    advance(500 * 1000);
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    const std::vector<Bytes> again = sent_since(4, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], expected);
    advance(399 * 1000);
    on_matter_thread([&] {
        open =
            chip::Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
    });
    EXPECT_TRUE(open);
    advance(1001);
    on_matter_thread([] {});
    on_matter_thread([&] {
        open =
            chip::Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
    });
    EXPECT_FALSE(open);
    vesk_host_tick_set_manual(false);
}

TEST_F(MatterSrvTest, WithoutInitializationTheStartFailsAfterFiveSecondsAndALateFrameFinishesIt) {
    start();
    firmware_env::LogCapture log;
    on_matter_thread([] {});  // the loop runs: the 5 s count has begun
    vesk_host_tick_set_manual(true);
    advance(4000);
    on_matter_thread([] {});
    EXPECT_EQ(log.text().find("Initialization failed"), std::string::npos);
    // Before the server runs, a Commission is answered as failed, with no codes.
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    EXPECT_EQ(sent_since(0, 1), std::vector<Bytes>{frame_of(MatterIntercomFrameTypePairingCodes)});
    advance(1001);
    on_matter_thread([] {});
    on_matter_thread([] {});
    EXPECT_NE(log.text().find("Initialization failed: 0x32"), std::string::npos);
    EXPECT_EQ(sent().size(), 1u);  // no BackendReady
    vesk_host_tick_set_manual(false);

    deliver(initialization_frame({0xCD}, 1, "1"));
    EXPECT_EQ(sent_since(1, 3), (std::vector<Bytes>{STATE_OFF, FABRICS_0, BACKEND_READY}));
}

TEST_F(MatterSrvTest, ResetErasesTheMatterStateAndTheServerComesBackReady) {
    start();
    initialize();
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    ASSERT_EQ(sent_since(3, 2).size(), 2u);
    on_matter_thread([&] {
        uint8_t byte = 1;
        ASSERT_EQ(
            chip::Server::GetInstance().GetPersistentStorage().SyncSetKeyValue("probe", &byte, 1),
            CHIP_NO_ERROR);
    });
    deliver(frame_of(MatterIntercomFrameTypeReset));
    const std::vector<Bytes> after = sent_since(5, 3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], FABRICS_0);
    EXPECT_EQ(after[2], BACKEND_READY);
    bool open = true;
    CHIP_ERROR probe = CHIP_NO_ERROR;
    on_matter_thread([&] {
        chip::Server& server = chip::Server::GetInstance();
        open = server.GetCommissioningWindowManager().IsCommissioningWindowOpen();
        uint8_t byte = 0;
        uint16_t size = 1;
        probe = server.GetPersistentStorage().SyncGetKeyValue("probe", &byte, size);
    });
    EXPECT_FALSE(open);
    EXPECT_EQ(probe, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // It serves again.
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    const std::vector<Bytes> codes = sent_since(8, 1);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0][2], 1);
}

chip::DeviceLayer::ChipDeviceEvent session_event(uint8_t type) {
    chip::DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.SecureSessionType = type;
    return event;
}

chip::DeviceLayer::ChipDeviceEvent typed_event(uint16_t type) {
    chip::DeviceLayer::ChipDeviceEvent event;
    event.Type = type;
    return event;
}

TEST_F(MatterSrvTest, OnlyACommissioningThatStartedEndsInCompleteOrFailed) {
    start();
    initialize();
    // An administrator's fail-safe on a commissioned device, and CASE sessions: no status.
    post(typed_event(DeviceEventType::kFailSafeTimerExpired));
    post(session_event(2));
    EXPECT_EQ(sent().size(), 3u);

    post(session_event(1));
    post(typed_event(DeviceEventType::kFailSafeTimerExpired));
    post(typed_event(DeviceEventType::kFailSafeTimerExpired));
    EXPECT_EQ(sent_since(3, 2), (std::vector<Bytes>{STARTED, FAILED}));

    post(session_event(1));
    post(typed_event(DeviceEventType::kCommissioningComplete));
    EXPECT_EQ(sent_since(5, 3), (std::vector<Bytes>{STARTED, COMPLETE, FABRICS_0}));
}

TEST_F(MatterSrvTest, ACommissioningWhoseWindowClosesWithoutCompleteEndsFailed) {
    start();
    initialize();
    vesk_host_tick_set_manual(true);
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    ASSERT_EQ(sent_since(3, 1).size(), 1u);
    post(session_event(1));
    EXPECT_EQ(sent_since(4, 1), std::vector<Bytes>{STARTED});
    advance(900 * 1000 + 1);
    on_matter_thread([] {});
    EXPECT_EQ(sent_since(5, 1), std::vector<Bytes>{FAILED});
    vesk_host_tick_set_manual(false);
}

// The key-value store's first record cannot be read as data (it is a counter) and its map is
// damaged: the stack cannot start. The channel still opens, and the other side's Reset erases
// the Matter storage so that the start succeeds.
TEST_F(MatterSrvTest, StorageThatCannotBeReadIsRecoveredByAReset) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start([](Nvm* nvm) {
        const uint8_t damaged_map[3] = {1, 2, 3};
        ASSERT_TRUE(nvm_write(nvm, 0x87500, damaged_map, sizeof(damaged_map)));
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87501, 9));
    });
    EXPECT_NE(log.text().find("Early initialization failed"), std::string::npos);
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    EXPECT_NE(log.text().find("Matter stack down: frame not acted on"), std::string::npos);
    deliver(frame_of(MatterIntercomFrameTypeReset));
    deliver(frame_of(MatterIntercomFrameTypeReset));  // a second one before the erase is no fault
    // The stack runs once the loop takes work; the Initialization frame then starts the server.
    ASSERT_TRUE(eventually([&] {
        return log.text().find("Matter stack up, waiting for Initialization") != std::string::npos;
    }));
    EXPECT_NE(log.text().find("Erasing the Matter storage"), std::string::npos);
    deliver(initialization_frame({0xCD}, 1, "1"));
    EXPECT_EQ(sent_since(0, 3), (std::vector<Bytes>{STATE_OFF, FABRICS_0, BACKEND_READY}));
}

TEST_F(MatterSrvTest, IdentifyBlinksTheStatusLightOrangeAndItsEndTurnsItOff) {
    start();
    initialize();
    const auto orange = [] {
        const VeskChipRgbSample now = vesk_chip_rgb_current();
        return now.red > 0 && now.green > 0 && now.green < now.red && now.blue == 0;
    };
    const auto dark = [] {
        const VeskChipRgbSample now = vesk_chip_rgb_current();
        return now.red == 0 && now.green == 0 && now.blue == 0;
    };
    on_matter_thread([] { chip::app::Clusters::Identify::Attributes::SetIdentifyTime(1, 30); });
    EXPECT_TRUE(eventually(orange));
    on_matter_thread([] { chip::app::Clusters::Identify::Attributes::SetIdentifyTime(1, 0); });
    ASSERT_TRUE(eventually(dark));
    // Off stays off: the blink steps every 500 ms, and none lights it again.
    vesk_chip_rgb_history(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (const VeskChipRgbSample& sample : vesk_chip_rgb_history(false))
        EXPECT_EQ(sample.red + sample.green + sample.blue, 0);
}

// DNS-SD restarts are asked for from the Matter thread (fabric removed, commissioning complete)
// and from others (address changes): a full event queue costs the request, never the firmware.
TEST_F(MatterSrvTest, DnssdRestartWithAFullEventQueueDoesNotStopTheFirmware) {
    start();
    initialize();
    firmware_env::LogCapture log;
    on_matter_thread([] {
        chip::DeviceLayer::ChipDeviceEvent noop;
        noop.Type = DeviceEventType::kNoOp;
        int posted = 0;
        while (chip::DeviceLayer::PlatformMgr().PostEvent(&noop) == CHIP_NO_ERROR)
            posted++;
        EXPECT_GT(posted, 0);
        matter_restart_dnssd();  // on the Matter thread: done here, not queued
        firmware_env::join_new_thread([] { matter_restart_dnssd(); });
    });
    EXPECT_NE(log.text().find("DNS-SD restart not posted"), std::string::npos);
    // The loop empties the queue and serves on.
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    EXPECT_EQ(sent_since(3, 1), std::vector<Bytes>{STATE_ON});
}

// A Wi-Fi interface of the test's own: its IPv6 packets are kept.
std::mutex gPacketsLock;
std::vector<Bytes>* gPackets = nullptr;

err_t keep_packet(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    VeskHostHeapScope host;
    Bytes packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    std::lock_guard<std::mutex> guard(gPacketsLock);
    if (gPackets == nullptr)
        gPackets = new std::vector<Bytes>();
    gPackets->push_back(std::move(packet));
    return ERR_OK;
}

err_t init_wifi_netif(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->output_ip6 = keep_packet;
    netif->mtu = 1500;
    netif->flags = NETIF_FLAG_MLD6;
    netif->hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    memcpy(netif->hwaddr, mac, sizeof(mac));
    return ERR_OK;
}

// Whether a packet sent from now on holds bytes.
bool sent_on_air(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(gPacketsLock);
    if (gPackets == nullptr)
        return false;
    for (const Bytes& packet : *gPackets) {
        if (std::search(packet.begin(), packet.end(), bytes.begin(), bytes.end()) != packet.end())
            return true;
    }
    return false;
}

void forget_air() {
    std::lock_guard<std::mutex> guard(gPacketsLock);
    if (gPackets != nullptr)
        gPackets->clear();
}

// The window opens before the interface is up: its service is advertised once the interface
// comes up, and again with every new address.
TEST_F(MatterSrvTest, DnssdReachesTheWifiInterfaceWhenItComesUpAndFollowsItsAddresses) {
    start();
    initialize();
    deliver(frame_of(MatterIntercomFrameTypeCommission));
    ASSERT_EQ(sent_since(3, 1).at(0)[2], 1);
    static struct netif wifi;
    run_in_task([] {
        LOCK_TCPIP_CORE();
        ASSERT_NE(netif_add_noaddr(&wifi, nullptr, init_wifi_netif, tcpip_input), nullptr);
        netif_create_ip6_linklocal_address(&wifi, 1);
        netif_ip6_addr_set_state(&wifi, 0, IP6_ADDR_PREFERRED);
        netif_set_up(&wifi);
        netif_set_link_up(&wifi);
        UNLOCK_TCPIP_CORE();
    });
    EXPECT_TRUE(eventually([] {
        return sent_on_air(Bytes{8, '_', 'm', 'a', 't', 't', 'e', 'r', 'c'});
    }));

    forget_air();
    ip6_addr_t global;
    ASSERT_TRUE(ip6addr_aton("fd77:77::1234", &global));
    run_in_task([&] {
        LOCK_TCPIP_CORE();
        s8_t index = -1;
        ASSERT_EQ(netif_add_ip6_address(&wifi, &global, &index), ERR_OK);
        netif_ip6_addr_set_state(&wifi, index, IP6_ADDR_PREFERRED);
        UNLOCK_TCPIP_CORE();
    });
    const auto* bytes = reinterpret_cast<const uint8_t*>(global.addr);
    EXPECT_TRUE(eventually([&] { return sent_on_air(Bytes(bytes, bytes + 16)); }));
}

// The other side sends faster than Matter takes frames: the receive thread never waits,
// Initialization frames wait in one slot with the newest winning, the queue drops (and logs) what
// does not fit, and the service serves on.
TEST_F(MatterSrvTest, ABurstOfFramesWhileMatterIsBusyNeitherBlocksNorExhaustsTheHeap) {
    start();
    initialize();
    static std::atomic<bool> busy{true};
    run_in_task([] {
        ASSERT_EQ(chip::DeviceLayer::PlatformMgr().ScheduleWork([](intptr_t) {
            while (busy.load())
                vesk_delay_ms(1);
        }),
                  CHIP_NO_ERROR);
    });
    firmware_env::LogCapture log;
    for (uint8_t i = 1; i <= 20; i++)
        deliver(initialization_frame({i}, i, "rev"));
    for (int i = 0; i < 100; i++)
        deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    EXPECT_NE(log.text().find("Matter queue full: SwitchState frame dropped"), std::string::npos);
    busy.store(false);
    // The first at start, then the newest of the burst.
    ASSERT_TRUE(eventually([] { return initialization().calls == 2; }));
    EXPECT_EQ(initialization().cd, Bytes{20});
    deliver(frame_of(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff));
    const std::vector<Bytes> frames = sent_since(0, 5);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[3], STATE_ON);  // the first that got through switched it on
    EXPECT_EQ(frames.back(), STATE_OFF);
}

}  // namespace
