// The BLE service's front-end on its own thread, driven with Ble channel frames as the other side
// sends them (handed over as the link's receive thread would) and a link status cell of the
// test's own. One service per process: the steps run in order, as the other side would go.
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "applications/services/ble/ble_i.h"
#include "applications/services/ble/service/ble_service_config.h"
#include "ble_fake_worker.h"
#include "core/kernel.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "log_capture.h"

namespace {

using firmware_env::run_in_task;
using Bytes = std::vector<uint8_t>;

// Guards frames: capture_tx appends on the thread that sends, next_frame takes from the front on
// the test's thread, so answers are checked in the order they were sent.
std::mutex frames_mutex;
std::condition_variable frames_cv;
std::deque<Bytes> frames;
// An identity only: fake_open hands it out and capture_tx compares it. This test never
// dereferences it.
IntercomChannel* const CHANNEL = reinterpret_cast<IntercomChannel*>(0x5);
std::atomic<int> channel_opens{0};

// Stands in for the link's send call. The bytes are copied because data belongs to the caller and
// is only read during the call; the test looks at the copy later from another thread. Returning
// size reports the whole frame as taken.
size_t capture_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t) {
    EXPECT_EQ(channel, CHANNEL);
    ble_fake::HostHeap host;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    {
        std::lock_guard<std::mutex> guard(frames_mutex);
        frames.emplace_back(bytes, bytes + size);
    }
    // Notified after the guard's scope has ended, so the woken test thread does not run straight
    // into a mutex that is still held.
    frames_cv.notify_all();
    return size;
}

// Ignores the receive callback it is given: frames for the service come through receive(), which
// calls the service's callback directly. The count lets step A see that the service has opened its
// channel.
IntercomChannel* fake_open(Intercom*, IntercomChannelId id, IntercomRxCallback, void*) {
    EXPECT_EQ(id, IntercomChannelIdBle);
    channel_opens++;
    return CHANNEL;
}

Ble* ble = nullptr;
// A cell of a single byte holding an IntercomStatus. The service gets it in ble_alloc, and
// set_link_status changes it afterwards to play link up and link lost.
VeskState* link_state = nullptr;

// The static local makes the lambda run once per process however often this is called. The order
// inside matters: the kernel first, then the records, then the status cell, and last the service
// thread that is given the cell.
void start_once() {
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        run_in_task([] {
            // One byte, which is why each access to the cell casts to uint8_t.
            link_state = vesk_state_alloc(1);
            *static_cast<uint8_t*>(vesk_state_acquire(link_state)) = IntercomStatusUnknown;
            vesk_state_release(link_state);
            VeskThread* thread = vesk_thread_alloc_ex(
                "BleSrv", 64 * 1024,
                [](void*) -> int32_t {
                    // The two fakes take the place of the link's open and send, so the service
                    // runs unchanged without a real link.
                    Ble* b = ble_alloc(nullptr, link_state, fake_open, capture_tx);
                    // Published before ble_run, which holds this thread from then on. The release
                    // pairs with the acquire in the wait below: once the test sees a non-null
                    // pointer, it also sees all that ble_alloc wrote.
                    __atomic_store_n(&ble, b, __ATOMIC_RELEASE);
                    ble_run(b);
                },
                nullptr);
            vesk_thread_start(thread);
        });
        // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can only
        // be used in a function returning void.
        EXPECT_TRUE(
            firmware_env::eventually([] { return __atomic_load_n(&ble, __ATOMIC_ACQUIRE); }));
        return true;
    }();
    (void)done;
}

// The cell is written between acquire and release, and from a kernel task, since these are kernel
// calls and the test's own thread is not one.
void set_link_status(IntercomStatus status) {
    run_in_task([status] {
        *static_cast<uint8_t*>(vesk_state_acquire(link_state)) = status;
        vesk_state_release(link_state);
    });
}

// The header takes 14 bytes on the wire and the data follows directly. Steps that break a frame
// patch it by offset: byte 2 is the service index, byte 8 the source, and data_size starts at byte
// 10.
Bytes frame_bytes(const BleIntercomFrameHeader& h, const Bytes& data) {
    Bytes out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + 14);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Builds a consistent frame: data_size is taken from data, so a wrong length has to be patched in
// afterwards, as step D does. The fixed num is there to be recognised when the answer carries it
// back.
Bytes system_frame(uint8_t command, uint8_t frame_type = BleIntercomFrameTypeRequest,
                   const Bytes& data = {}, uint8_t result = 0) {
    return frame_bytes({result, command, 0, 0x01020304, BleIntercomFrameSourceSystem, frame_type,
                        static_cast<uint32_t>(data.size())},
                       data);
}

// Returns once the callback has run, which is also why f can be captured by reference. The answer
// is made later on the service's thread, so it has to be fetched with next_frame.
void receive(const Bytes& f) {
    run_in_task([&] { ble_backend_intercom_rx_callback(f.data(), f.size(), ble); });
}

// The next frame the service sends, or an empty one after a while.
Bytes next_frame(int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(frames_mutex);
    // The predicate covers a frame that arrived before the wait began as well as spurious wakeups.
    if (!frames_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [] { return !frames.empty(); })) {
        return {};
    }
    Bytes f = frames.front();
    frames.pop_front();
    return f;
}

// A frame shorter than 14 bytes, including the empty one of a timeout, gives an all-zero header
// instead of a read past its end. Result 0 alone therefore does not prove that an answer came; the
// size has to be checked too.
BleIntercomFrameHeader header_of(const Bytes& f) {
    BleIntercomFrameHeader h{};
    if (f.size() >= 14) {
        memcpy(&h, f.data(), 14);
    }
    return h;
}

// A frame the service must not answer: nothing arrives within a while.
void expect_no_frame() {
    // Much shorter than the default, because a passing check waits the full 300 ms.
    EXPECT_TRUE(next_frame(300).empty());
}

// The record the service is expected to send, compared byte for byte, so it starts zeroed. At most
// size - 1 characters are copied, which keeps a terminating zero: "AA:BB:CC:DD:EE:0F" is 17
// characters plus that zero.
Bytes state_bytes(uint8_t status, const char* address = nullptr) {
    BleState s{};
    s.status = status;
    if (address != nullptr) {
        memcpy(s.remote_device_address, address,
               strnlen(address, sizeof s.remote_device_address - 1));
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
    return Bytes(p, p + sizeof s);
}

// Builds the Init request of one service from the service's own table, so it follows changes
// there. The data is a 4-byte count, then 10 bytes per characteristic: a 9-byte header and a
// one-byte value. Three characteristics would give 4 + 3 * 10 = 34 bytes.
Bytes service_init(BleServiceIndex index) {
    const BleServiceConfig& config = service_config[index];
    Bytes data(4);
    const uint32_t count = config.char_count;
    memcpy(data.data(), &count, 4);
    for (uint16_t i = 0; i < config.char_count; i++) {
        const uint16_t size = 1;
        // Index and size are two-byte little-endian values with the high byte fixed at 0, so this
        // holds for indexes up to 255.
        const uint8_t h[9] = {
            static_cast<uint8_t>(i), 0, size, 0, BleIntercomFrameTypeRequest, 0, 0, 0, 0};
        data.insert(data.end(), h, h + 9);
        data.push_back('1');
    }
    return frame_bytes({1, BleServiceCommandInit, index, 0, BleIntercomFrameSourceService,
                        BleIntercomFrameTypeRequest, static_cast<uint32_t>(data.size())},
                       data);
}

void step_A_GetStatusRightAfterStartAnswersResetAndAZeroAddress() {
    set_link_status(IntercomStatusOk);
    // The service notices the new status on its own thread, so the open has to be waited for
    // before a frame is sent.
    ASSERT_TRUE(firmware_env::eventually([] { return channel_opens.load() == 1; }));
    receive(system_frame(BleCommandGetStatus));
    const Bytes f = next_frame();
    const BleIntercomFrameHeader h = header_of(f);
    EXPECT_EQ(h.frame_type, BleIntercomFrameTypeResponse);
    EXPECT_EQ(h.source, BleIntercomFrameSourceSystem);
    EXPECT_EQ(h.result, 1);
    EXPECT_EQ(h.num, 0x01020304u);
    // Fatal, because the next line forms an iterator 14 bytes into f, which is undefined for a
    // shorter frame.
    ASSERT_EQ(f.size(), 14u + 19u);
    EXPECT_EQ(Bytes(f.begin() + 14, f.end()), state_bytes(BleServiceStatusReset));
}

void step_B_EnableBeforeInitIsAnsweredWithResultZeroAndStartsNothing() {
    receive(system_frame(BleCommandEnable));
    const Bytes f = next_frame();
    EXPECT_EQ(header_of(f).result, 0);
    // Header plus one status byte, where GetStatus answers with the whole 19-byte record.
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[14], BleServiceStatusReset);
    EXPECT_EQ(ble_fake::worker().starts, 0);
}

void step_C_FramesThatBreakTheRulesAreNotActedOn() {
    // Too short for a header; unknown command; unknown source; service index beyond the table;
    // a SetStatus Response, and a well-formed SetStatus Request (only this side reports the
    // connection); none gets an answer.
    receive(Bytes{1, 2, 3});
    receive(system_frame(9));
    Bytes unknown_source = system_frame(BleCommandGetStatus);
    unknown_source[8] = 0;
    receive(unknown_source);
    Bytes bad_index = service_init(BleServiceIndexBattery);
    // The six services have indexes 0 to 5, so 6 is the first one outside the table.
    bad_index[2] = 6;
    receive(bad_index);
    receive(system_frame(BleCommandSetStatus, BleIntercomFrameTypeResponse,
                         state_bytes(BleServiceStatusConnected)));
    receive(system_frame(BleCommandSetStatus, BleIntercomFrameTypeRequest,
                         state_bytes(BleServiceStatusConnected)));
    expect_no_frame();
    // Both SetStatus frames carried Connected; the unchanged status shows that neither was taken
    // over.
    EXPECT_EQ(ble_get_status(ble), BleServiceStatusReset);
}

void step_D_RequestWhoseLengthBreaksItsHeaderIsAnsweredWithResultZero() {
    // The request itself carries result 1, so the 0 in the answer must have been set by the
    // service and not copied back.
    Bytes f = system_frame(BleCommandGetStatus, BleIntercomFrameTypeRequest, {}, 1);
    f[10] = 5;  // data_size 5, none sent
    receive(f);
    const Bytes answer = next_frame();
    EXPECT_EQ(answer.size(), 14u);
    EXPECT_EQ(header_of(answer).result, 0);
    EXPECT_EQ(header_of(answer).command, BleCommandGetStatus);
    // SetStatus with a short record is refused as well.
    receive(system_frame(BleCommandSetStatus, BleIntercomFrameTypeRequest, Bytes(5, 0)));
    // Refusal means silence here, unlike the GetStatus above, which is answered with result 0.
    expect_no_frame();
}

void step_E_InitCreatesTheWorkerOnceAndTheSixServicesMakeItReady() {
    receive(system_frame(BleCommandInit, BleIntercomFrameTypeRequest, {}, 1));
    EXPECT_EQ(header_of(next_frame()).frame_type, BleIntercomFrameTypeResponse);
    receive(system_frame(BleCommandInit, BleIntercomFrameTypeRequest, {}, 1));
    // Takes the second answer off the queue; otherwise the loop below would read it as the answer
    // of the first service.
    next_frame();
    EXPECT_EQ(ble_fake::worker().inits, 1);
    for (size_t i = 0; i < BleServiceIndexCount; i++) {
        // Checked before each service, the last included: five initialised services are not yet
        // enough for Ready.
        EXPECT_NE(ble_get_status(ble), BleServiceStatusReady);
        receive(service_init(static_cast<BleServiceIndex>(i)));
        const BleIntercomFrameHeader h = header_of(next_frame());
        EXPECT_EQ(h.source, BleIntercomFrameSourceService);
        EXPECT_EQ(h.service_index, i);
        EXPECT_EQ(h.result, 1);
    }
    EXPECT_TRUE(
        firmware_env::eventually([] { return ble_get_status(ble) == BleServiceStatusReady; }));
}

void step_F_EnableStartsTheWorkerAndAnswersTheStatus() {
    receive(system_frame(BleCommandEnable));
    const Bytes f = next_frame();
    EXPECT_EQ(header_of(f).result, 1);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[14], BleServiceStatusAdvertising);
    // Exactly one start in all, so the Enable refused in step B did not reach the worker either.
    EXPECT_EQ(ble_fake::worker().starts, 1);
}

void step_F2_EnableWhoseAdvertisingFailsAnswersErrorNotAdvertising() {
    ble_fake::worker().start_result = false;
    receive(system_frame(BleCommandEnable));
    Bytes f = next_frame();
    EXPECT_EQ(header_of(f).result, 0);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[14], BleServiceStatusError);
    // Enabling again without a new Init shows that Error can be left this way, and puts the
    // service back to Advertising for step G.
    ble_fake::worker().start_result = true;
    receive(system_frame(BleCommandEnable));
    f = next_frame();
    EXPECT_EQ(header_of(f).result, 1);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[14], BleServiceStatusAdvertising);
}

void step_G_ConnectionChangesGoOutAsSetStatusRequests() {
    run_in_task([] { ble_connection_changed_callback(ble, true, "AA:BB:CC:DD:EE:0F"); });
    Bytes f = next_frame();
    EXPECT_EQ(header_of(f).command, BleCommandSetStatus);
    EXPECT_EQ(header_of(f).frame_type, BleIntercomFrameTypeRequest);
    EXPECT_EQ(header_of(f).result, 1);
    EXPECT_EQ(Bytes(f.begin() + 14, f.end()),
              state_bytes(BleServiceStatusConnected, "AA:BB:CC:DD:EE:0F"));
    EXPECT_EQ(ble_get_status(ble), BleServiceStatusConnected);
    // With a bond stored the disconnection makes the peripheral Connectable, address zero.
    ble_fake::worker().paired = true;
    run_in_task([] { ble_connection_changed_callback(ble, false, nullptr); });
    f = next_frame();
    EXPECT_EQ(Bytes(f.begin() + 14, f.end()), state_bytes(BleServiceStatusConnectable));
    // Asks as well as listens: the stored record must have lost the address too, not just the one
    // sent on disconnection.
    receive(system_frame(BleCommandGetStatus));
    f = next_frame();
    EXPECT_EQ(Bytes(f.begin() + 14, f.end()), state_bytes(BleServiceStatusConnectable));
    ble_fake::worker().paired = false;
}

void step_H_ForgetPairingAnswersTheWorkersResult() {
    ble_fake::worker().forget_result = false;
    receive(system_frame(BleCommandForgetPairing));
    EXPECT_EQ(header_of(next_frame()).result, 0);
    ble_fake::worker().forget_result = true;
    receive(system_frame(BleCommandForgetPairing));
    EXPECT_EQ(header_of(next_frame()).result, 1);
}

void step_I_SecondSystemFrameWhileTheFirstWaitsIsLostAndLogged() {
    firmware_env::LogCapture log;
    vesk_log_add_handler(log.handler());
    std::atomic<bool> held{false};
    std::atomic<bool> go{false};
    // Keep the service thread from taking the mailbox's frame for a while.
    std::thread holder([&] {
        // run_in_task blocks until its lambda ends, so holding the lock needs a host thread of its
        // own while the test goes on sending.
        run_in_task([&] {
            vesk_mutex_acquire(ble->ble_lock, VeskWaitForever);
            held = true;
            while (!go) {
                vesk_delay_ms(5);
            }
            vesk_mutex_release(ble->ble_lock);
        });
    });
    // Without this wait the service could take the first frame before the lock is held, and the
    // second would find the mailbox free.
    ASSERT_TRUE(firmware_env::eventually([&] { return held.load(); }));
    receive(system_frame(BleCommandGetStatus));
    receive(system_frame(BleCommandForgetPairing));
    go = true;
    holder.join();
    // The waiting frame is kept and the newcomer dropped: GetStatus is answered, ForgetPairing is
    // not.
    EXPECT_EQ(header_of(next_frame()).command, BleCommandGetStatus);
    expect_no_frame();
    // Taken off before log goes out of scope, since the handler belongs to it.
    vesk_log_remove_handler(log.handler());
    EXPECT_NE(log.text().find("Packet lost!"), std::string::npos);
    // The mailbox is free again for the next frame.
    receive(system_frame(BleCommandGetStatus));
    EXPECT_EQ(header_of(next_frame()).command, BleCommandGetStatus);
}

void step_J_LinkLossDeinitialisesAndDisableThenSendsNothing() {
    // Earlier steps may have stopped the worker already, so only an increase is checked.
    const int stops = ble_fake::worker().stops;
    set_link_status(IntercomStatusErrorTimeout);
    ASSERT_TRUE(
        firmware_env::eventually([] { return ble_get_status(ble) == BleServiceStatusError; }));
    EXPECT_GT(ble_fake::worker().stops, stops);
    // Looks straight into the service's object. This comes after the wait for Error, as the
    // teardown runs on the service's thread.
    for (BleServiceObject* service : ble->services) {
        EXPECT_FALSE(ble_service_is_ready(service));
    }
    receive(system_frame(BleCommandDisable));
    expect_no_frame();
}

// Each step starts from where the one before left the service, as a session of the other side
// does; one test, since ctest runs every test in a process of its own.
TEST(BleFrontEnd, SessionOfTheOtherSideFromStartToLinkLoss) {
    start_once();
    {
        // A failed ASSERT leaves only the step function it is in, and the later steps still run.
        // The trace names the step in each failure message, which helps to find the first one that
        // went wrong.
        SCOPED_TRACE("GetStatusRightAfterStartAnswersResetAndAZeroAddress");
        step_A_GetStatusRightAfterStartAnswersResetAndAZeroAddress();
    }
    {
        SCOPED_TRACE("EnableBeforeInitIsAnsweredWithResultZeroAndStartsNothing");
        step_B_EnableBeforeInitIsAnsweredWithResultZeroAndStartsNothing();
    }
    {
        SCOPED_TRACE("FramesThatBreakTheRulesAreNotActedOn");
        step_C_FramesThatBreakTheRulesAreNotActedOn();
    }
    {
        SCOPED_TRACE("RequestWhoseLengthBreaksItsHeaderIsAnsweredWithResultZero");
        step_D_RequestWhoseLengthBreaksItsHeaderIsAnsweredWithResultZero();
    }
    {
        SCOPED_TRACE("InitCreatesTheWorkerOnceAndTheSixServicesMakeItReady");
        step_E_InitCreatesTheWorkerOnceAndTheSixServicesMakeItReady();
    }
    {
        SCOPED_TRACE("EnableStartsTheWorkerAndAnswersTheStatus");
        step_F_EnableStartsTheWorkerAndAnswersTheStatus();
    }
    {
        SCOPED_TRACE("EnableWhoseAdvertisingFailsAnswersErrorNotAdvertising");
        step_F2_EnableWhoseAdvertisingFailsAnswersErrorNotAdvertising();
    }
    {
        SCOPED_TRACE("ConnectionChangesGoOutAsSetStatusRequests");
        step_G_ConnectionChangesGoOutAsSetStatusRequests();
    }
    {
        SCOPED_TRACE("ForgetPairingAnswersTheWorkersResult");
        step_H_ForgetPairingAnswersTheWorkersResult();
    }
    {
        SCOPED_TRACE("SecondSystemFrameWhileTheFirstWaitsIsLostAndLogged");
        step_I_SecondSystemFrameWhileTheFirstWaitsIsLostAndLogged();
    }
    {
        SCOPED_TRACE("LinkLossDeinitialisesAndDisableThenSendsNothing");
        step_J_LinkLossDeinitialisesAndDisableThenSendsNothing();
    }
}

}  // namespace
