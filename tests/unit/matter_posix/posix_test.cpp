/*
 * Runs the POSIX event loop with real threads, a pipe and UDP sockets on loopback. The tests cover
 * work posted from another thread, a Stop that comes before Run, and a watched descriptor at end
 * of file, then carry a whole PASE handshake between two nodes. RunUntil works the loop until its
 * condition holds or the time limit passes, so a lost event shows up as a failed assertion rather
 * than a hang. Where a test thread registers a watch or starts pairing, it holds the loop's lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

#include "chip/platform/posix/event_loop.h"
#include "chip/platform/posix/random_posix.h"
#include "chip/platform/posix/udp_endpoint_sockets.h"
#include "chip/secure_channel/pase.h"
#include "chip/transport/udp_transport.h"

using namespace chip;
using namespace std::chrono_literals;

namespace {

class PosixLoop : public testing::Test {
  protected:
    void SetUp() override {
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        System::Clock::Internal::SetSystemClock(&clock);
        ASSERT_EQ(loop.Init(), CHIP_NO_ERROR);
    }
    void TearDown() override { loop.Shutdown(); }
    // Declared before the loop so that it is destroyed after it.
    DeviceLayer::Posix::ClockImpl clock;
    DeviceLayer::Posix::EventLoop loop;
};

TEST_F(PosixLoop, WorkFromOtherThreadsRunsOnTheLoopInOrderWithTheLockHeld) {
    struct Ctx {
        DeviceLayer::Posix::EventLoop* loop;
        std::vector<int> order;
        bool onLoopThread = true;
    } ctx{&loop, {}, true};
    std::thread poster([&] {
        for (intptr_t i = 0; i < 10; ++i) {
            ASSERT_EQ(loop.PostWork(
                          [](intptr_t arg) {
                              auto* c = reinterpret_cast<Ctx*>(arg & ~intptr_t{0xF});
                              c->order.push_back(static_cast<int>(arg & 0xF));
                              // The result is ANDed in, so one item run on the wrong thread leaves
                              // the flag false for good.
                              c->onLoopThread = c->onLoopThread && c->loop->IsStackThread();
                          },
                          reinterpret_cast<intptr_t>(&ctx) | i),
                      CHIP_NO_ERROR);
        }
    });
    // After the join all ten posts have been made, so the loop starts with the complete queue and
    // the order can be compared exactly.
    poster.join();
    // The other thread cannot take the stack lock while the loop works.
    ASSERT_TRUE(loop.RunUntil([&] { return ctx.order.size() == 10; }, 5000ms));
    EXPECT_EQ(ctx.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(ctx.onLoopThread);
}

TEST_F(PosixLoop, StopBeforeRunEndsTheNextRun) {
    // As when a signal comes while the program is still starting.
    loop.Stop();
    // The early Stop has to be remembered: if it were lost, this Run would not return and the join
    // below would block.
    std::thread runner([&] { loop.Run(); });
    runner.join();
    // And a later Run waits for its own Stop.
    std::atomic<bool> returned{false};
    std::thread second([&] {
        loop.Run();
        returned = true;
    });
    // Gives a Run that wrongly saw the old Stop time to return. A slowly started thread cannot
    // make the check below fail, because returned then stays false as well.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    loop.Stop();
    second.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(PosixLoop, AWatchedPipeWhoseWriterClosedReachesItsCallback) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Ctx {
        DeviceLayer::Posix::EventLoop* loop;
        int calls = 0;
        bool sawEof = false;
    } ctx{&loop};
    loop.Lock();
    ASSERT_EQ(loop.WatchReadable(
                  fds[0],
                  [](int fd, void* c) {
                      auto* x = static_cast<Ctx*>(c);
                      ++x->calls;
                      char b;
                      // A read of 0 means end of file, which follows from closing the write end
                      // with nothing written. That state keeps the descriptor readable, so without
                      // Unwatch the callback would be called again and the count of 1 would not
                      // hold.
                      if (read(fd, &b, 1) == 0) {
                          x->sawEof = true;
                          x->loop->Unwatch(fd);
                      }
                  },
                  &ctx),
              CHIP_NO_ERROR);
    loop.Unlock();
    close(fds[1]);
    EXPECT_TRUE(loop.RunUntil([&] { return ctx.sawEof; }, 5000ms));
    EXPECT_EQ(ctx.calls, 1);
    close(fds[0]);
}

// One node's stack, built from the bottom up: the transport uses the endpoint, the sessions use
// the transport and the exchanges use the sessions. The destructor shuts them down in the opposite
// order, so no layer loses the one below it while still running.
struct UdpNode {
    explicit UdpNode(DeviceLayer::Posix::EventLoop& loop) : endpoint(loop) {}
    CHIP_ERROR Init(System::Layer& layer) {
        // Port 0 lets the system choose a free port, so two nodes can share the host; GetBoundPort
        // tells which one it was.
        ReturnErrorOnFailure(udp.Init(&endpoint, 0));
        ReturnErrorOnFailure(sessions.Init(&udp));
        return exchanges.Init(&sessions, &layer);
    }
    ~UdpNode() {
        exchanges.Shutdown();
        sessions.Shutdown();
        udp.Close();
    }
    Inet::UDPEndPointImplSockets endpoint;
    Transport::UDP udp;
    SessionManager sessions;
    Messaging::ExchangeManager exchanges;
};

struct Established : SessionEstablishmentDelegate {
    SecureSession* session = nullptr;
    void OnSessionEstablished(SecureSession* s) override { session = s; }
};

TEST_F(PosixLoop, PaseOverUdpOnLoopback) {
    // Both nodes sit on the same loop, so a single RunUntil drives both sides of the handshake. As
    // locals they are gone before TearDown shuts the loop down.
    UdpNode device(loop), commissioner(loop);
    ASSERT_EQ(device.Init(loop.SystemLayer()), CHIP_NO_ERROR);
    ASSERT_EQ(commissioner.Init(loop.SystemLayer()), CHIP_NO_ERROR);
    ASSERT_NE(device.udp.GetBoundPort(), 0);

    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Spake2pVerifier verifier;
    ASSERT_EQ(verifier.Generate(20202021, ByteSpan(salt), 1000), CHIP_NO_ERROR);
    PASESession devicePase, commissionerPase;
    Established deviceDone, commissionerDone;
    // The salt and the count of 1000 must be those the verifier was generated with. The
    // commissioner is given just the passcode and learns both from the device during the
    // handshake.
    ASSERT_EQ(devicePase.WaitForPairing(device.exchanges, verifier, 1000, ByteSpan(salt), {},
                                        &deviceDone),
              CHIP_NO_ERROR);
    const auto deviceAddr =
        Transport::PeerAddress::UDP(Inet::IPAddress::Loopback(), device.udp.GetBoundPort());
    loop.Lock();
    ASSERT_EQ(
        commissionerPase.Pair(commissioner.exchanges, deviceAddr, 20202021, {}, &commissionerDone),
        CHIP_NO_ERROR);
    loop.Unlock();
    // Waits for both sides, since they finish at different moments and the check below needs the
    // device's session.
    ASSERT_TRUE(loop.RunUntil(
        [&] { return deviceDone.session != nullptr && commissionerDone.session != nullptr; },
        10000ms));
    // The device learned the commissioner's real address from the datagrams.
    EXPECT_EQ(deviceDone.session->GetPeerAddress().port, commissioner.udp.GetBoundPort());
    devicePase.Clear();
}

}  // namespace
