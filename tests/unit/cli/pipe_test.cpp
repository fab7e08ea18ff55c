/*
 * Checks the two-sided byte pipe: capacity per direction, what one side sees after the other is
 * freed, event loop callbacks, and use as a thread's standard streams. Each test body runs in a
 * firmware thread and mostly holds both sides itself, so while both are open it sends no more than
 * fits before it reads. The event loop test instead hands one side to a second thread and collects
 * results in a context struct shared by the callbacks. Whoever holds a side at the end frees it,
 * the far thread included.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/containers/pipe.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "firmware_env.h"

using firmware_env::run_in_thread;

namespace {

class PipeTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

TEST_F(PipeTest, CarriesBytesBothWaysWithPerSideSettings) {
    run_in_thread([] {
        const PipeSideBundle pipe = pipe_alloc_ex({8, 1}, {32, 1});
        EXPECT_EQ(pipe_role(pipe.alices_side), PipeRoleAlice);
        EXPECT_EQ(pipe_role(pipe.bobs_side), PipeRoleBob);
        // A side's settings size the buffer it receives into, so its room to send is the other
        // side's capacity: Alice is given 8 and may send 32, Bob is given 32 and may send 8.
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 8u);

        EXPECT_EQ(pipe_send(pipe.alices_side, "to bob", 6), 6u);
        // Fills Alice's 8-byte buffer exactly; nothing is read until both sends are done, so a
        // longer message would not fit here.
        EXPECT_EQ(pipe_send(pipe.bobs_side, "to alice", 8), 8u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 6u);
        char buffer[16] = {};
        EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, 6), 6u);
        EXPECT_EQ(std::string(buffer, 6), "to bob");
        EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 8), 8u);
        EXPECT_EQ(std::string(buffer, 8), "to alice");
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST_F(PipeTest, FreeingOneSideBreaksThePipeForTheOther) {
    run_in_thread([] {
        const PipeSideBundle pipe = pipe_alloc(8, 1);
        EXPECT_EQ(pipe_send(pipe.alices_side, "left", 4), 4u);
        pipe_free(pipe.alices_side);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);

        // What was sent before stays readable; then a receive returns short instead of blocking.
        char buffer[16] = {};
        EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, sizeof(buffer)), 4u);
        EXPECT_EQ(std::string(buffer, 4), "left");
        // A send fills the buffer nobody reads, then gives up.
        const char data[20] = {};
        EXPECT_EQ(pipe_send(pipe.bobs_side, data, sizeof(data)), 8u);
        EXPECT_EQ(pipe_try_send(pipe.bobs_side, data, sizeof(data)), 0u);
        pipe_free(pipe.bobs_side);
    });
}

// The shell echoes every key it reads: after a hang-up, each echo waiting for room would cost
// one state-check period.
TEST_F(PipeTest, SendingIntoABrokenFullPipeDoesNotWait) {
    run_in_thread([] {
        const PipeSideBundle pipe = pipe_alloc(8, 1);
        // Leaves no room before Alice goes, so each one-byte send below finds the buffer full and
        // must return 0.
        ASSERT_EQ(pipe_send(pipe.bobs_side, "12345678", 8), 8u);
        pipe_free(pipe.alices_side);
        // With a period of 100 ticks, waiting would cost 100 * 100 = 10000 ticks; the test accepts
        // less than 5000.
        constexpr int SENDS = 100;
        const uint32_t start = vesk_get_tick();
        for (int i = 0; i < SENDS; i++) {
            EXPECT_EQ(pipe_send(pipe.bobs_side, "x", 1), 0u);
        }
        // Half of what waiting would take, a margin no loaded machine eats up.
        EXPECT_LT(vesk_get_tick() - start, SENDS * 100u / 2);
        pipe_free(pipe.bobs_side);
    });
}

// Context of the three callbacks. They run on the thread that is inside vesk_event_loop_run and
// reads the fields afterwards, so no lock is needed; the far thread gets only its pipe side.
struct LoopPipe {
    PipeSide* side;
    VeskEventLoop* loop;
    std::string received;
    int space_freed = 0;
    bool broken = false;
};

// Takes one byte per call. It is registered without the edge flag, so it is called again while
// bytes remain: five calls for "hello".
void on_data(PipeSide* side, void* context) {
    auto* test = static_cast<LoopPipe*>(context);
    char c = 0;
    ASSERT_EQ(pipe_receive(side, &c, 1), 1u);
    test->received.push_back(c);
}

void on_space(PipeSide*, void* context) {
    static_cast<LoopPipe*>(context)->space_freed++;
}

void on_broken(PipeSide* side, void* context) {
    auto* test = static_cast<LoopPipe*>(context);
    // Level-triggered: called again until the input left over has been read.
    if (pipe_bytes_available(side) == 0) {
        test->broken = true;
        vesk_event_loop_stop(test->loop);
    }
}

int32_t far_side(void* context) {
    auto* side = static_cast<PipeSide*>(context);
    char buffer[4];
    // Room freed on the loop side's sending buffer, then data for it, then the end.
    pipe_receive(side, buffer, sizeof(buffer));
    // Five bytes for a 4-byte buffer: the last one fits only after on_data has taken one out, so
    // this send needs the loop to be running.
    pipe_send(side, "hello", 5);
    pipe_free(side);
    return 0;
}

TEST_F(PipeTest, EventLoopCallbacksSeeDataSpaceAndTheOtherSidesEnd) {
    run_in_thread([] {
        const PipeSideBundle pipe = pipe_alloc(4, 1);
        LoopPipe test{pipe.bobs_side, vesk_event_loop_alloc(), {}, 0, false};
        // Filled before the far thread starts, so that its first read turns a full buffer into one
        // with room, the change on_space is there to see.
        ASSERT_EQ(pipe_send(pipe.bobs_side, "full", 4), 4u);
        pipe_attach_to_event_loop(pipe.bobs_side, test.loop);
        pipe_set_callback_context(pipe.bobs_side, &test);
        pipe_set_data_arrived_callback(pipe.bobs_side, on_data, 0);
        // Edge-triggered because room stays available once the far side has read; a
        // level-triggered callback would be called for it over and over.
        pipe_set_space_freed_callback(pipe.bobs_side, on_space, VeskEventLoopEventFlagEdge);
        pipe_set_broken_callback(pipe.bobs_side, on_broken, 0);

        VeskThread* far = vesk_thread_alloc_ex("FarSide", 16 * 1024, far_side, pipe.alices_side);
        vesk_thread_start(far);
        vesk_event_loop_run(test.loop);
        // The loop can stop while the far thread is still on its way out, so the thread is joined
        // before it is freed.
        vesk_thread_join(far);
        vesk_thread_free(far);

        EXPECT_EQ(test.received, "hello");
        EXPECT_GE(test.space_freed, 1);
        EXPECT_TRUE(test.broken);
        // The side has to leave the loop while the loop still exists, hence this order: detach,
        // free the loop, free the side.
        pipe_detach_from_event_loop(pipe.bobs_side);
        vesk_event_loop_free(test.loop);
        pipe_free(pipe.bobs_side);
    });
}

TEST_F(PipeTest, StandardStreamsOfAThreadGoThroughThePipe) {
    run_in_thread([] {
        const PipeSideBundle pipe = pipe_alloc(64, 1);
        ASSERT_EQ(pipe_send(pipe.alices_side, "in", 2), 2u);
        firmware_env::join_new_thread([&] {
            pipe_install_as_stdio(pipe.bobs_side);
            char buffer[2] = {};
            // The input was sent before this thread began, so a time-out of zero is enough.
            EXPECT_EQ(vesk_thread_stdin_read(buffer, 2, 0), 2u);
            EXPECT_EQ(std::string(buffer, 2), "in");
            vesk_thread_stdout_write("out\n", 4);
        });
        char buffer[8] = {};
        EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 4), 4u);
        EXPECT_EQ(std::string(buffer, 4), "out\n");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

}  // namespace
