// Receive dispatch and meta processing on a link object without a port, and the splitting of
// intercom_tx into frames against a stand-in for the link's event loop.

#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applications/services/intercom/intercom_i.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "firmware_env.h"
#include "vesk_host_kernel.h"

namespace {

// The data pointer is kept as delivered, without a copy, so it may be followed only while the
// frame passed to handle() still exists.
struct Received {
    const uint8_t* data;
    size_t size;
    int channel;
};

// Global because the context argument of the callback is already used for the channel number;
// SetUp clears it so that no test sees another's deliveries.
std::vector<Received> received;

// The context is not a real pointer: SetUp casts the channel number into it, and this casts it
// back to show which registration was called.
void record_callback(const uint8_t* data, size_t size, void* context) {
    received.push_back({data, size, static_cast<int>(reinterpret_cast<intptr_t>(context))});
}

// Accepts any channel id, including ones outside the table, so that tests can build frames which
// are intact but not acceptable.
IntercomFrame make_frame(uint8_t channel_id, std::vector<uint8_t> payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    return frame;
}

// Runs the receive path on a bare link object. Kernel calls go through run_in_task so that they
// happen on a firmware task, and the results are read by the test thread once it returns.
class IntercomReceive : public testing::Test {
  protected:
    void SetUp() override {
        firmware_env::start();
        received.clear();
        firmware_env::run_in_task([&] {
            for (IntercomChannel& channel : link_.channels) {
                // Gives each channel its event flags, which TearDown has to free one by one.
                intercom_channel_init(&channel, &link_);
            }
            // Wifi (1) and Cli (4) have callbacks; the others, Debug among them, do not.
            intercom_channel_set_callback(&link_.channels[1], record_callback,
                                          reinterpret_cast<void*>(1));
            intercom_channel_set_callback(&link_.channels[4], record_callback,
                                          reinterpret_cast<void*>(4));
        });
    }

    void TearDown() override {
        firmware_env::run_in_task([&] {
            for (IntercomChannel& channel : link_.channels) {
                vesk_event_flag_free(channel.flags);
            }
        });
    }

    // The result tells whether the frame itself was intact, not whether somebody used it: a frame
    // that is dropped for want of a callback, or as malformed meta, still gives true.
    bool handle(const IntercomFrame& frame) {
        bool valid = false;
        firmware_env::run_in_task([&] { valid = intercom_rx_handle_frame(&link_, &frame); });
        return valid;
    }

    // Collects the ids the other side has declared ready, in ascending order. IntercomChannelIdMax
    // is excluded, as that id (11) carries the meta frames and has no entry in the table.
    std::vector<int> ready_channels() {
        std::vector<int> ready;
        firmware_env::run_in_task([&] {
            for (int id = 0; id < IntercomChannelIdMax; id++) {
                if (intercom_channel_is_ready(&link_.channels[id])) {
                    ready.push_back(id);
                }
            }
        });
        return ready;
    }

    // GoogleTest builds a new fixture for each test, so the ready flags and the warning limiters
    // start afresh.
    Intercom link_{};
};

TEST_F(IntercomReceive, DataFrameReachesItsCallbackInPlace) {
    const IntercomFrame frame = make_frame(4, {'l', 's', '\r'});
    EXPECT_TRUE(handle(frame));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].channel, 4);
    EXPECT_EQ(received[0].data, frame.data);  // no copy: a pointer into the receive buffer
    EXPECT_EQ(received[0].size, 3u);
}

TEST_F(IntercomReceive, FrameWithoutCallbackWarnsAndIsDropped) {
    firmware_env::LogCapture capture;
    EXPECT_TRUE(handle(make_frame(IntercomChannelIdDebug, {1, 2, 3})));
    EXPECT_TRUE(received.empty());
    EXPECT_NE(capture.text().find(
                  "[W][IntercomChannel] \x1b[0mReceive callback is NOT set, but other side is "
                  "sending data"),
              std::string::npos);
    // Receiving data on a channel does not count as the other side declaring it ready.
    EXPECT_TRUE(ready_channels().empty());
}

TEST_F(IntercomReceive, CorruptFrameIsRejectedUntouched) {
    IntercomFrame frame = make_frame(4, {1});
    // Flipping one bit of the stored checksum is enough to make it disagree with the contents.
    frame.check ^= 1;
    EXPECT_FALSE(handle(frame));
    frame = make_frame(IntercomChannelIdMax, {0, 3});
    // One byte more than the 1019 a frame can carry. The payload would otherwise declare channel 3
    // ready, so the empty list below shows that it was not acted on.
    frame.data_size = 1020;
    EXPECT_FALSE(handle(frame));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(ready_channels().empty());
}

TEST_F(IntercomReceive, ChannelReadyMarksOnlyThatChannelAndMayRepeat) {
    firmware_env::LogCapture capture;
    EXPECT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 3})));
    // A repeated declaration is accepted and leaves the state as it was.
    EXPECT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 3})));
    EXPECT_EQ(ready_channels(), std::vector<int>{3});
    EXPECT_NE(capture.text().find("[D][IntercomMeta] \x1b[0mOTHER side ready: StatusLights"),
              std::string::npos);
    // 10 is the highest id that can be declared; 11 is refused in the malformed cases below.
    // Channel 3 must stay ready.
    EXPECT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 10})));
    EXPECT_EQ(ready_channels(), (std::vector<int>{3, 10}));
}

TEST_F(IntercomReceive, HeartbeatChangesNothing) {
    // Type 1 with argument 0 is the well-formed heartbeat; any readiness or delivery after it
    // would mean it was taken for something else.
    EXPECT_TRUE(handle(make_frame(IntercomChannelIdMax, {1, 0})));
    EXPECT_TRUE(ready_channels().empty());
    EXPECT_TRUE(received.empty());
}

// Covers a wrong channel id, wrong length, unknown type and bad argument. Each frame is intact, so
// it passes the frame check and must be stopped by meta processing.
TEST_F(IntercomReceive, MalformedMetaFramesAreDroppedWithAWarning) {
    struct Case {
        const char* name;
        uint8_t channel_id;
        std::vector<uint8_t> payload;
        const char* warning;  // names only the bytes within data_size
    };
    const Case cases[] = {
        {"channel id above 11", 12, {0, 3}, "chan 12 size 2 type 0 arg 3\r\n"},
        {"channel id 255", 255, {0, 3}, "chan 255 size 2 type 0 arg 3\r\n"},
        {"three bytes", 11, {0, 3, 0}, "chan 11 size 3 type 0 arg 3\r\n"},
        {"one byte", 11, {0}, "chan 11 size 1 type 0\r\n"},
        {"no payload", 11, {}, "chan 11 size 0\r\n"},
        {"type outside the table", 11, {2, 3}, "chan 11 size 2 type 2 arg 3\r\n"},
        {"ChannelReady for id 11", 11, {0, 11}, "chan 11 size 2 type 0 arg 11\r\n"},
        {"ChannelReady for id 255", 11, {0, 255}, "chan 11 size 2 type 0 arg 255\r\n"},
        {"heartbeat with an argument", 11, {1, 5}, "chan 11 size 2 type 1 arg 5\r\n"},
    };
    for (const Case& c : cases) {
        firmware_env::LogCapture capture;
        // Resets the limiter, otherwise the warnings after the first case would be counted
        // silently instead of logged.
        link_.warn_malformed_meta = {};
        IntercomFrame frame = make_frame(c.channel_id, c.payload);
        // Filler that a warning reading past data_size would show.
        for (size_t i = c.payload.size(); i < 2; i++) {
            frame.data[i] = 0xEE;
        }
        // The filler was written after the frame was built, so the checksum is computed again to
        // keep the frame from being rejected as corrupt before it reaches meta processing.
        frame.check = intercom_frame_get_checksum(&frame);
        EXPECT_TRUE(handle(frame)) << c.name;
        EXPECT_NE(capture.text().find(std::string("[W][IntercomMeta] \x1b[0mMalformed meta frame "
                                                  "dropped: ") +
                                      c.warning),
                  std::string::npos)
            << c.name << ": " << capture.text();
        EXPECT_TRUE(ready_channels().empty()) << c.name;
        EXPECT_TRUE(received.empty()) << c.name;
    }
}

// The tick moves only by hand while it lives; declared after the loop so it goes first.
struct ManualTick {
    ManualTick() { vesk_host_tick_set_manual(true); }
    ~ManualTick() { vesk_host_tick_set_manual(false); }
};

// Moves on by one character after each hit, so overlapping matches would count separately.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// A peer streaming frames the link drops must not make the receive thread write a line per frame.
TEST_F(IntercomReceive, RepeatedDropWarningsAreCountedAndSummarisedOncePerSecond) {
    // With the tick frozen, the hundred frames below all fall at the same instant however slowly
    // the test runs.
    ManualTick manual;
    struct Case {
        const char* name;
        IntercomFrame frame;
        const char* warning;
    };
    const Case cases[] = {
        {"no callback", make_frame(IntercomChannelIdDebug, {1}),
         "[W][IntercomChannel] \x1b[0mReceive callback is NOT set, but other side is sending data"},
        {"malformed meta", make_frame(IntercomChannelIdMax, {7, 7}),
         "[W][IntercomMeta] \x1b[0mMalformed meta frame dropped: chan 11 size 2 type 7 arg 7"},
    };
    // Both cases run on one link without a reset: the first frame of the second case must be
    // logged at once, so the two warnings are limited independently.
    for (const Case& c : cases) {
        firmware_env::LogCapture capture;
        // The first frame is logged and the other 99 are only counted.
        for (int i = 0; i < 100; i++) {
            EXPECT_TRUE(handle(c.frame));
        }
        vesk_host_tick_advance(999);
        // At 999 ms the interval is still open, so this frame is the hundredth to be held back.
        EXPECT_TRUE(handle(c.frame));
        EXPECT_EQ(count(capture.text(), c.warning), 1u) << c.name << ": " << capture.text();
        vesk_host_tick_advance(1);
        // At exactly 1000 ms the warning is logged again and carries the 100 held back; this frame
        // is reported itself and not part of that number.
        EXPECT_TRUE(handle(c.frame));
        const std::string text = capture.text();
        EXPECT_EQ(count(text, c.warning), 2u) << c.name << ": " << text;
        // Only the first report ends straight after the warning text; the second has the count
        // before its line end.
        EXPECT_EQ(count(text, std::string(c.warning) + "\r\n"), 1u) << c.name << ": " << text;
        EXPECT_EQ(count(text, std::string(c.warning) + " (100 more since the last report)\r\n"), 1u)
            << c.name << ": " << text;
    }
}

// Stands in for the link service's event loop: takes every frame a sender posts, and gives the
// transmit semaphore back at once unless told to hold it.
class FakeLinkLoop {
  public:
    explicit FakeLinkLoop(Intercom* link) : link_(link) {
        firmware_env::run_in_task([&] {
            // One permit, free at the start: it stands for the link's single tx_frame, which a
            // sender must own before it fills it.
            link_->tx_semaphore = vesk_semaphore_alloc(1, 1);
            thread_ = vesk_thread_alloc_ex("FakeIntercom", 16 * 1024, &FakeLinkLoop::body, this);
            vesk_thread_start(thread_);
        });
        // The loop pointer is set by the new thread, so the constructor waits until a sender can
        // post to it.
        EXPECT_TRUE(firmware_env::eventually([&] { return started(); }));
    }

    // The order matters: the thread may still release the semaphore until it has been joined, so
    // the semaphore is freed last. The loop is freed by the thread itself.
    ~FakeLinkLoop() {
        firmware_env::run_in_task([&] {
            vesk_event_loop_stop(link_->event_loop);
            vesk_thread_join(thread_);
            vesk_thread_free(thread_);
            vesk_semaphore_free(link_->tx_semaphore);
        });
    }

    // The next frame is still recorded, but its permit is kept, so later senders find the buffer
    // taken. Nothing in this class clears the hold again.
    void hold_after_next_frame() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }

    // Returns copies taken under the lock, in order of arrival, since the loop thread may append
    // at any moment.
    std::vector<std::vector<uint8_t>> frames(int channel) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [id, payload] : frames_) {
            if (id == channel) {
                out.push_back(payload);
            }
        }
        return out;
    }

  private:
    bool started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    static int32_t body(void* context) {
        auto* self = static_cast<FakeLinkLoop*>(context);
        VeskEventLoop* loop = vesk_event_loop_alloc();
        // Published before started_ is set under the mutex, so whoever sees started() true also
        // sees the loop.
        self->link_->event_loop = loop;
        vesk_event_loop_set_custom_event_callback(loop, &FakeLinkLoop::on_events, self);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->started_ = true;
        }
        // Returns after the destructor asks the loop to stop.
        vesk_event_loop_run(loop);
        vesk_event_loop_free(loop);
        return 0;
    }

    static void on_events(uint32_t events, void* context) {
        auto* self = static_cast<FakeLinkLoop*>(context);
        if ((events & IntercomCustomEventDataAvailable) == 0) {
            return;
        }
        const IntercomFrame& frame = self->link_->tx_frame;
        // Checked here for every frame taken, so each transmit test also verifies what intercom_tx
        // builds.
        EXPECT_TRUE(intercom_frame_is_valid(&frame));
        bool release = true;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // The payload is copied before the permit goes back, because the next sender may then
            // overwrite tx_frame.
            self->frames_.emplace_back(
                frame.channel_id, std::vector<uint8_t>(frame.data, frame.data + frame.data_size));
            // The decision is read under the lock, but the release happens after it, so a woken
            // sender does not run against a held mutex.
            release = !self->hold_;
        }
        if (release) {
            EXPECT_EQ(vesk_semaphore_release(self->link_->tx_semaphore), VeskStatusOk);
        }
    }

    Intercom* link_;
    VeskThread* thread_ = nullptr;
    std::mutex mutex_;
    bool started_ = false;
    bool hold_ = false;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames_;
};

class IntercomTransmit : public IntercomReceive {
  protected:
    // Blocks the calling thread until intercom_tx returns, so tests that act during a send call it
    // from a thread of their own. The result is the number of bytes handed to the link.
    size_t tx(int channel, const std::vector<uint8_t>& data, uint32_t timeout_ms) {
        size_t sent = 0;
        firmware_env::run_in_task([&] {
            sent = intercom_tx(&link_.channels[channel], data.data(), data.size(), timeout_ms);
        });
        return sent;
    }

    static std::vector<uint8_t> pattern(size_t size) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) {
            // i * 13 alone would repeat every 256 bytes; adding i / 256 shifts each block, so byte
            // 0 is 0 but byte 256 is 1. Swapped or repeated pieces therefore show up in the
            // comparison.
            data[i] = static_cast<uint8_t>(i * 13 + i / 256);
        }
        return data;
    }
};

TEST_F(IntercomTransmit, BlocksAreCutIntoFramesOf1019) {
    FakeLinkLoop loop(&link_);
    // Declares channel 2 ready; without it the unlimited wait below would not end.
    ASSERT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 2})));
    struct Case {
        size_t size;
        std::vector<size_t> frames;
    };
    // Sizes lie around the frame limit: 1019 fills one frame exactly with no empty one after it,
    // and 2039 becomes 1019 + 1019 + 1.
    const Case cases[] = {
        {1, {1}}, {1019, {1019}}, {1020, {1019, 1}}, {2038, {1019, 1019}}, {2039, {1019, 1019, 1}}};
    // The loop keeps all frames of the test, so each case starts reading after those of the cases
    // before it.
    size_t seen = 0;
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = pattern(c.size);
        EXPECT_EQ(tx(2, data, VeskWaitForever), c.size);
        // intercom_tx may return before the loop thread has recorded the last frame, so the count
        // is polled.
        ASSERT_TRUE(firmware_env::eventually(
            [&] { return loop.frames(2).size() == seen + c.frames.size(); }));
        const auto frames = loop.frames(2);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.frames.size(); i++) {
            EXPECT_EQ(frames[seen + i].size(), c.frames[i]) << c.size;
            joined.insert(joined.end(), frames[seen + i].begin(), frames[seen + i].end());
        }
        EXPECT_EQ(joined, data) << c.size;
        seen += c.frames.size();
    }
}

// Channel 5 has not been declared ready by the other side. A short wait and no wait at all must
// both give 0 without a frame reaching the loop.
TEST_F(IntercomTransmit, UndeclaredChannelSendsNothing) {
    FakeLinkLoop loop(&link_);
    EXPECT_EQ(tx(5, pattern(10), 10), 0u);
    EXPECT_EQ(tx(5, pattern(10), 0), 0u);
    EXPECT_TRUE(loop.frames(5).empty());
}

TEST_F(IntercomTransmit, DeadlineBetweenFramesReturnsTheBytesAlreadySent) {
    FakeLinkLoop loop(&link_);
    ASSERT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 1})));
    loop.hold_after_next_frame();
    ManualTick manual;
    size_t sent = 0;
    // 3000 bytes would need frames of 1019, 1019 and 962. The first goes out, then the sender is
    // stuck because the permit is held.
    std::thread sender([&] { sent = tx(1, pattern(3000), 200); });
    ASSERT_TRUE(firmware_env::eventually([&] { return loop.frames(1).size() == 1; }));
    // Whether the sender is already waiting for the semaphore or gets there after this, the
    // deadline has passed and the second frame is not taken.
    vesk_host_tick_advance(201);
    sender.join();
    // The result counts just the first frame, so a caller knows where to resume.
    EXPECT_EQ(sent, 1019u);
    EXPECT_EQ(loop.frames(1).size(), 1u);
}

// A sender with a time limit returns as soon as the link fails, whether it waits for the channel
// or for the frame buffer, and nothing more is built.
TEST_F(IntercomTransmit, SendersReturnAtOnceWhenTheLinkFails) {
    FakeLinkLoop loop(&link_);
    ASSERT_TRUE(handle(make_frame(IntercomChannelIdMax, {0, 1})));
    loop.hold_after_next_frame();
    // Succeeds because the buffer was still free, and leaves the permit held for the senders
    // below.
    ASSERT_EQ(tx(1, pattern(10), 1000), 10u);
    ManualTick manual;
    // Starts at a value tx cannot return for ten bytes, so a 0 afterwards must have come from the
    // sender.
    size_t for_buffer = 99;
    size_t for_channel = 99;
    // Channel 1 is ready, so this sender waits for the buffer; channel 5 is not, so the other
    // waits for its channel. With the tick frozen, neither can return by running out of time.
    std::thread buffer_sender([&] { for_buffer = tx(1, pattern(10), 60000); });
    std::thread channel_sender([&] { for_channel = tx(5, pattern(10), 60000); });
    // Real time, not ticks: lets both threads reach their waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the senders are released, so that a woken sender finds the failure and does not
    // carry on building a frame.
    link_.failed = true;
    firmware_env::run_in_task([&] { intercom_release_senders(&link_); });
    buffer_sender.join();
    channel_sender.join();
    EXPECT_EQ(for_buffer, 0u);
    EXPECT_EQ(for_channel, 0u);
    // The frozen tick rules out a timeout here too, so the call has to return because of the
    // failure.
    EXPECT_EQ(tx(1, pattern(10), 1000), 0u) << "no frame is built after the failure";
    // The one frame is that of the send made before the failure.
    EXPECT_EQ(loop.frames(1).size(), 1u);
    EXPECT_TRUE(loop.frames(5).empty());
}

}  // namespace
