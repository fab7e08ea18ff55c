// The port driver on the simulated UARTs; USART0's far end is a test peer on the link wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/status.h"
#include "hal_test_support.h"
#include "link_peer.h"
#include "vesk_chip_control.h"
#include "vesk_chip_uart.h"
#include "vesk_cpu.h"
#include "vesk_hal/serial.h"

namespace {

using chip_test::Peer;

// The highest rate the driver accepts, as the table of supported rates below shows.
constexpr uint32_t LINK_BAUD = 11250000;

// Makes test data in which a lost, repeated or swapped byte shows up. Since 13 is odd, the bytes
// run through all 256 values before repeating. With seed 1 they begin 1, 14, 27; at index 20 the
// sum is 261, which the mask turns into 5.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) & 0xFF);
    }
    return s;
}

// What the callbacks saw, from interrupt context.
struct Events {
    // Atomic because the callbacks write these fields while the test thread polls them.
    std::atomic<int> tx_complete{0};
    std::atomic<uint32_t> rx_events{0};
    std::atomic<int> rx_calls{0};
    std::atomic<VeskHalSerialHandle*> handle{nullptr};
};

void on_tx(VeskHalSerialHandle* handle, VeskHalSerialTxEvent event, void* context) {
    auto* e = static_cast<Events*>(context);
    // Stored before the count goes up, so a test that has seen tx_complete change also finds the
    // handle set.
    e->handle = handle;
    if (event == VeskHalSerialTxEventComplete) {
        e->tx_complete++;
    }
}

void on_rx(VeskHalSerialHandle* handle, VeskHalSerialRxEvent event, void* context) {
    auto* e = static_cast<Events*>(context);
    e->handle = handle;
    // Bits pile up over calls and are never cleared, so after a second event the first one's bits
    // are still there. The call count is raised last: a test waiting for it can then read the
    // events.
    e->rx_events |= event;
    e->rx_calls++;
}

// Gives each test a USART0 handle and event record of its own and hands the port back afterwards.
// A test that initialises or deinitialises the port directly must keep initialised_ in step,
// because TearDown relies on it.
class Serial : public testing::Test {
  protected:
    void SetUp() override {
        hal_board_init_once();
        vesk_chip_link_set_wire_speed(false);
    }
    void TearDown() override {
        // The callbacks hold a pointer to events_, which dies with the fixture, so they are
        // removed before anything else.
        vesk_hal_serial_set_tx_callback(&usart0_, nullptr, nullptr);
        vesk_hal_serial_set_rx_callback(&usart0_, nullptr, nullptr);
        if (initialised_) {
            vesk_hal_serial_deinit(&usart0_);
        }
    }
    // Takes the port at link speed with RTS/CTS on, so the peer's grants decide how much the
    // driver may send.
    void init_link() {
        vesk_hal_serial_init(&usart0_, LINK_BAUD);
        initialised_ = true;
        vesk_hal_serial_set_hw_flow_control(&usart0_, VeskHalSerialHwFlowControlRtsCts);
    }

    VeskHalSerialHandle usart0_ = {VeskHalSerialIdUsart0, true};
    bool initialised_ = false;
    Events events_;
};

TEST_F(Serial, BaudRatesFrom9600To11250000AreSupported) {
    const struct {
        uint32_t baud;
        // Both limits are inclusive: 9600 and 11250000 pass, while one below and one above fail.
        bool supported;
    } cases[] = {{0, false},     {9599, false},    {9600, true},
                 {230400, true}, {11250000, true}, {11250001, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(vesk_hal_serial_is_baud_rate_supported(&usart0_, c.baud), c.supported) << c.baud;
    }
}

TEST_F(Serial, DivisorProgramsTheBaudInSixtyFourthSteps) {
    vesk_hal_serial_init(&usart0_, 9600);
    initialised_ = true;
    // The programmed rates fit a core * 4 of 720000000. For 921600 the division gives 781.25, cut
    // to 781, and 720000000 / 781 is 921895. The other rates divide evenly, such as 115200 with
    // 6250, and come back unchanged.
    const struct {
        uint32_t baud;
        uint32_t programmed;  // core * 4 / (core * 4 / baud)
    } cases[] = {{9600, 9600},     {115200, 115200},   {230400, 230400},
                 {921600, 921895}, {4000000, 4000000}, {11250000, 11250000}};
    for (const auto& c : cases) {
        vesk_hal_serial_set_baud_rate(&usart0_, c.baud);
        EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_USART0), c.programmed) << c.baud;
    }
}

TEST_F(Serial, InitLeavesFlowControlOffAndDeinitStopsTheClocks) {
    init_link();
    vesk_hal_serial_set_hw_flow_control(&usart0_, VeskHalSerialHwFlowControlNone);
    EXPECT_FALSE(vesk_chip_uart_flow_control(VESK_CHIP_UART_USART0));
    // Initialising a port that is already taken is a failed check, so the second init_link below
    // passes only if this call released the port.
    vesk_hal_serial_deinit(&usart0_);
    initialised_ = false;
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_USART0), 0u) << "unclocked";
    // The port can be taken again.
    init_link();
    EXPECT_TRUE(vesk_chip_uart_flow_control(VESK_CHIP_UART_USART0));
}

TEST_F(Serial, PolledWriteWithCtsInactiveReturnsWhatFitIntoTheFifo) {
    init_link();
    Peer peer;
    const std::string data = pattern(40, 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // The pin reads true when CTS is inactive, and the peer has granted nothing yet.
    EXPECT_TRUE(vesk_hal_serial_get_pin_state(&usart0_, VeskHalSerialPinCts)) << "inactive";
    // Of the 40 bytes only 16 fit into the FIFO. None can leave it, so the write gives up after
    // its timeout and reports 16; the remaining 24 are not sent later.
    EXPECT_EQ(vesk_hal_serial_tx(&usart0_, bytes, data.size(), 20), VESK_CHIP_UART_FIFO_SIZE);
    EXPECT_FALSE(vesk_hal_serial_tx_wait_complete(&usart0_, 10));

    // Room for 100 bytes lets the 16 waiting in the FIFO drain. That leaves 84, so CTS stays
    // active.
    peer.grant(100);
    EXPECT_TRUE(vesk_hal_serial_tx_wait_complete(&usart0_, 5000));
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 16; }));
    EXPECT_EQ(peer.received, data.substr(0, 16));
    EXPECT_FALSE(vesk_hal_serial_get_pin_state(&usart0_, VeskHalSerialPinCts)) << "84 left";
}

TEST_F(Serial, PolledWriteWithoutLimitNeverReturnsShort) {
    init_link();
    Peer peer;
    // Ten bytes can leave and 16 more fit into the FIFO, so the write of 300 stalls until the
    // second grant comes from the other thread.
    peer.grant(10);
    std::thread later([&] {
        usleep(50000);
        peer.grant(1000);
    });
    const std::string data = pattern(300, 2);
    EXPECT_EQ(vesk_hal_serial_tx(&usart0_, reinterpret_cast<const uint8_t*>(data.data()),
                                 data.size(), VeskWaitForever),
              data.size());
    later.join();
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == data.size(); }));
    EXPECT_EQ(peer.received, data);
}

// Beyond about 23.8 s the timeout no longer fits the cycle counter's 32 bits in one timer.
TEST_F(Serial, PolledWriteAndWaitAcceptTimeoutsOfAnyLength) {
    init_link();
    Peer peer;
    std::thread later([&] {
        usleep(50000);
        peer.grant(1000);
    });
    const std::string data = pattern(40, 3);
    // The first write stalls once the FIFO is full, until the thread grants 1000 after 50 ms. All
    // three rounds need 3 * 40 = 120 bytes, well within that grant. The last value is the longest
    // timeout that still counts as finite.
    for (const uint32_t timeout_ms : {24000u, 600000u, VeskWaitForever - 1}) {
        EXPECT_EQ(vesk_hal_serial_tx(&usart0_, reinterpret_cast<const uint8_t*>(data.data()),
                                     data.size(), timeout_ms),
                  data.size())
            << timeout_ms;
        EXPECT_TRUE(vesk_hal_serial_tx_wait_complete(&usart0_, timeout_ms)) << timeout_ms;
    }
    later.join();
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 3 * data.size(); }));
}

TEST_F(Serial, PolledReadTakesWhatThePeerSends) {
    init_link();
    Peer peer;
    // The peer may send only what the driver has granted, so wait for the grant of 16, the size of
    // the receive FIFO, before sending.
    ASSERT_TRUE(peer.read_until([&] { return peer.credit == 16; })) << "RTS for the FIFO";
    EXPECT_FALSE(vesk_hal_serial_get_pin_state(&usart0_, VeskHalSerialPinRts)) << "asserted";
    peer.send_data("abc");
    ASSERT_TRUE(eventually([&] { return vesk_hal_serial_rx_available(&usart0_); }));
    std::string got;
    // The bytes may arrive one by one, so each read is made only once a byte is known to be there.
    while (got.size() < 3) {
        if (vesk_hal_serial_rx_available(&usart0_)) {
            got.push_back(static_cast<char>(vesk_hal_serial_rx(&usart0_)));
        }
    }
    EXPECT_EQ(got, "abc");
    EXPECT_FALSE(vesk_hal_serial_rx_available(&usart0_));
}

TEST_F(Serial, ClearEmptiesTheReceiveFifo) {
    init_link();
    Peer peer;
    ASSERT_TRUE(peer.read_until([&] { return peer.credit == 16; }));
    peer.send_data("0123456789");
    ASSERT_TRUE(eventually([&] { return vesk_hal_serial_rx_available(&usart0_); }));
    // The wait above ends with the first byte. Give the other nine time to arrive too, since a
    // byte landing after the clear would make the FIFO look uncleared.
    usleep(10000);
    vesk_hal_serial_clear(&usart0_, VeskHalSerialDirectionRx);
    EXPECT_FALSE(vesk_hal_serial_rx_available(&usart0_));
    // Credit adds up over the whole connection: the first 16 plus the 10 bytes cleared make 26.
    EXPECT_TRUE(peer.read_until([&] { return peer.credit == 26; })) << "room granted again";
}

TEST_F(Serial, DmaFramesBothWaysCompleteThroughTheCallbacks) {
    init_link();
    vesk_hal_serial_dma_init(&usart0_);
    vesk_hal_serial_set_tx_callback(&usart0_, on_tx, &events_);
    vesk_hal_serial_set_rx_callback(&usart0_, on_rx, &events_);
    Peer peer;
    // More than the 1024 bytes to be sent, so flow control does not hold up the transfer.
    peer.grant(2048);

    const std::string out = pattern(1024, 3);
    vesk_hal_serial_dma_tx(&usart0_, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    // The port reports the end of the transfer through on_tx; out has to stay alive until then.
    ASSERT_TRUE(eventually([&] { return events_.tx_complete == 1; }));
    EXPECT_EQ(events_.handle.load(), &usart0_);
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 1024; }));
    EXPECT_EQ(peer.received, out);

    auto in = std::make_unique<uint8_t[]>(1024);
    vesk_hal_serial_dma_rx_start(&usart0_, in.get(), 1024);
    // Starting the receive grants the 1024 bytes of the buffer on top of the FIFO's 16. Waiting
    // for this lets the peer send the whole frame in one go.
    ASSERT_TRUE(peer.read_until([&] { return peer.credit >= 1024 + 16; }));
    const std::string frame = pattern(1024, 4);
    peer.send_data(frame);
    // One call for the full frame, not one per byte or block.
    ASSERT_TRUE(eventually([&] { return events_.rx_calls == 1; }));
    EXPECT_EQ(events_.rx_events, VeskHalSerialRxEventData);
    EXPECT_EQ(std::memcmp(in.get(), frame.data(), 1024), 0);
}

// Injects line errors into the simulated UART and follows them through the interrupt to on_rx.
TEST_F(Serial, UartInterruptReportsLineErrorsAsRxEvents) {
    init_link();
    vesk_hal_serial_set_rx_callback(&usart0_, on_rx, &events_);
    // The interrupt is enabled at two levels, the line status source in the UART here and
    // interrupt 38 in the CPU next.
    vesk_chip_uart_set_interrupt_enable(VESK_CHIP_UART_USART0, VESK_CHIP_UART_IER_LINE_STATUS);
    vesk_cpu_irq_enable(38);
    vesk_chip_uart_inject_line_status(VESK_CHIP_UART_USART0,
                                      VESK_CHIP_UART_LSR_BREAK | VESK_CHIP_UART_LSR_FRAMING);
    ASSERT_TRUE(eventually([&] { return events_.rx_calls == 1; }));
    // Two errors raised together arrive in a single callback with both bits set.
    EXPECT_EQ(events_.rx_events, VeskHalSerialRxEventBreak | VeskHalSerialRxEventFrameError);
    vesk_chip_uart_inject_line_status(VESK_CHIP_UART_USART0, VESK_CHIP_UART_LSR_OVERRUN);
    ASSERT_TRUE(eventually([&] { return events_.rx_calls == 2; }));
    // Only the overrun bit is tested, because on_rx still holds the break and framing bits from
    // the first call.
    EXPECT_NE(events_.rx_events & VeskHalSerialRxEventOverrunError, 0u);
    // Undo both enables before TearDown removes the callback.
    vesk_cpu_irq_disable(38);
    vesk_chip_uart_set_interrupt_enable(VESK_CHIP_UART_USART0, 0);
}

// One wrong use of the driver: run commits it on a port that is already initialised, and message
// is the text the crash must show. As run is a plain function pointer, its lambdas cannot capture
// anything.
struct Misuse {
    const char* name;
    void (*run)(VeskHalSerialHandle* usart0);
    const char* message;
};

// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of its pointers.
void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

// The DeathTest ending makes GoogleTest run this suite ahead of the ordinary ones.
class SerialMisuseDeathTest : public testing::TestWithParam<Misuse> {};

// USART0 taken for the link, then the misuse.
void misuse(const Misuse& m) {
    // Runs in the child process of the exit assertion, so the port is never given back: the misuse
    // is expected to end the process.
    hal_board_init_once();
    VeskHalSerialHandle usart0 = {VeskHalSerialIdUsart0, true};
    vesk_hal_serial_init(&usart0, LINK_BAUD);
    m.run(&usart0);
}

TEST_P(SerialMisuseDeathTest, StopsTheSystem) {
    EXPECT_EXIT(misuse(GetParam()), testing::ExitedWithCode(HALTED),
                crash_head_pattern("main", GetParam().message));
}

// One byte more than the 1024 that the DMA test sends successfully. The storage is real, so in the
// Dma1025 case only the length is wrong, not the memory behind it.
uint8_t frame[1025];

// The port is already taken when a case starts, which is why a single init is enough for
// InitTwice. Every case expects a failed check except InvalidId, which has its own message.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialMisuseDeathTest,
    testing::Values(
        Misuse{"NullHandle", [](VeskHalSerialHandle*) { vesk_hal_serial_rx_available(nullptr); },
               "vesk_check failed"},
        Misuse{"NullBuffer", [](VeskHalSerialHandle* h) { vesk_hal_serial_tx(h, nullptr, 1, 10); },
               "vesk_check failed"},
        Misuse{"ZeroSize", [](VeskHalSerialHandle* h) { vesk_hal_serial_tx(h, frame, 0, 10); },
               "vesk_check failed"},
        Misuse{"Dma1025", [](VeskHalSerialHandle* h) { vesk_hal_serial_dma_tx(h, frame, 1025); },
               "vesk_check failed"},
        Misuse{
            "PinOutOfRange",
            [](VeskHalSerialHandle* h) { vesk_hal_serial_get_pin_state(h, VeskHalSerialPinMax); },
            "vesk_check failed"},
        Misuse{"AbsentPin",
               [](VeskHalSerialHandle*) {
                   // CTS is a valid pin value and can be read on USART0, so it is the combination
                   // with this port that must be refused.
                   VeskHalSerialHandle ulp = {VeskHalSerialIdUlpuart, true};
                   vesk_hal_serial_get_pin_state(&ulp, VeskHalSerialPinCts);
               },
               "vesk_check failed"},
        Misuse{"FlowControlOutOfRange",
               [](VeskHalSerialHandle* h) {
                   // The cast forces in a value that the enum's names do not offer.
                   vesk_hal_serial_set_hw_flow_control(h,
                                                       static_cast<VeskHalSerialHwFlowControl>(2));
               },
               "vesk_check failed"},
        Misuse{"InitTwice", [](VeskHalSerialHandle* h) { vesk_hal_serial_init(h, LINK_BAUD); },
               "vesk_check failed"},
        Misuse{"UnsupportedBaud",
               [](VeskHalSerialHandle* h) { vesk_hal_serial_set_baud_rate(h, 0); },
               "vesk_check failed"},
        Misuse{"InvalidId",
               [](VeskHalSerialHandle*) {
                   VeskHalSerialHandle bad = {VeskHalSerialIdMax, true};
                   vesk_hal_serial_init(&bad, LINK_BAUD);
               },
               "Invalid serial id"}),
    [](const testing::TestParamInfo<Misuse>& p) { return p.param.name; });

}  // namespace
