// USART0 on the link wire: credit as RTS/CTS, DMA in both directions, faults of the peer, pacing.
#include <gtest/gtest.h>

#include "link_peer.h"

using namespace chip_test;

namespace {

// A channel's number is also its bit in g_udma_done, which the tests poll for completion.
constexpr uint32_t RX_CHANNEL = 24;
constexpr uint32_t TX_CHANNEL = 25;
constexpr uint16_t DIVISOR_11M25 = 1;  // 180 MHz * 4 / 11,250,000 = 64 sixty-fourths

// Since 7 is odd, any 256 neighbouring bytes are all different, so a lost, doubled or swapped byte
// shows in the comparison. Seed 3 begins 3, 10, 17.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    }
    return s;
}

// Each test starts with USART0 set up at the fast divisor and with pacing off, so that only the
// pacing test depends on real transfer time. TearDown turns pacing on again because the setting
// outlives the fixture.
class LinkWire : public testing::Test {
  protected:
    void SetUp() override {
        install_udma_handler();
        vesk_chip_link_set_wire_speed(false);
        usart0_setup(DIVISOR_11M25, 0, true);
    }
    void TearDown() override { vesk_chip_link_set_wire_speed(true); }
};

// peer.credit is a running total that does not fall as the peer sends, so the expected values add
// up: 16 for the FIFO, 1040 once the DMA is armed, 1056 after the last 16 bytes have been read.
TEST_F(LinkWire, ReceiverGrantsFifoRoomThenEachArmedDmaAndTakesAFrameByDma) {
    Peer peer;
    ASSERT_TRUE(peer.read_until([&] { return peer.credit == VESK_CHIP_UART_FIFO_SIZE; }));

    auto frame = std::make_unique<uint8_t[]>(1024);
    const VeskChipUdmaTransfer rx = usart0_rx(frame.get(), 1024);
    ASSERT_TRUE(vesk_chip_udma_start(RX_CHANNEL, &rx));
    ASSERT_TRUE(peer.read_until([&] { return peer.credit == 16 + 1024; }));

    // The whole grant: the frame for the DMA and 16 more bytes that wait in the FIFO.
    const std::string sent = pattern(1040, 3);
    // The split makes the DMA transfer span two messages: of the second one's 40 bytes, 24
    // complete the frame and 16 stay in the FIFO.
    peer.send_data(sent.substr(0, 1000));
    peer.send_data(sent.substr(1000));
    ASSERT_TRUE(eventually([] { return (g_udma_done & (1u << RX_CHANNEL)) != 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.get()), 1024), sent.substr(0, 1024));
    EXPECT_FALSE(vesk_chip_udma_busy(RX_CHANNEL));

    std::string rest;
    while (vesk_chip_uart_status(VESK_CHIP_UART_USART0) & VESK_CHIP_UART_USR_RX_NOT_EMPTY) {
        rest.push_back(static_cast<char>(vesk_chip_uart_read(VESK_CHIP_UART_USART0)));
    }
    EXPECT_EQ(rest, sent.substr(1024));
    // Each byte read frees a FIFO place, granted again.
    EXPECT_TRUE(peer.read_until([&] { return peer.credit == 16 + 1024 + 16; }));
    EXPECT_FALSE(peer.closed);
}

TEST_F(LinkWire, TransmitterHoldsWithoutCreditAndDmaCompletesWhenItsLastByteIsInTheFifo) {
    Peer peer;
    const std::string frame = pattern(1024, 11);
    const VeskChipUdmaTransfer tx = usart0_tx(frame.data(), 1024);
    ASSERT_TRUE(vesk_chip_udma_start(TX_CHANNEL, &tx));

    // That nothing is sent can only be seen by giving it time to happen. The DMA stays busy
    // because 1024 bytes do not fit into the FIFO.
    peer.settle(50);
    EXPECT_TRUE(peer.received.empty());
    EXPECT_TRUE(vesk_chip_udma_busy(TX_CHANNEL));
    // Pin 56 is CTS and is active low: a high level means that the chip may not send.
    EXPECT_TRUE(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56)) << "CTS inactive without credit";

    // 1008 bytes leave; the last 16 enter the FIFO, which ends the DMA.
    peer.grant(1008);
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 1008; }));
    ASSERT_TRUE(eventually([] { return (g_udma_done & (1u << TX_CHANNEL)) != 0; }));
    // The DMA is done, but its last 16 bytes have no credit. They must stay in the FIFO, so the
    // count stays at 1008 and TX_EMPTY stays clear.
    peer.settle(20);
    EXPECT_EQ(peer.received.size(), 1008u);
    EXPECT_EQ(vesk_chip_uart_status(VESK_CHIP_UART_USART0) & VESK_CHIP_UART_USR_TX_EMPTY, 0u);

    // Only 16 of these 100 credits are needed to empty the FIFO; the other 84 keep CTS low until
    // the cable is pulled.
    peer.grant(100);
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 1024; }));
    EXPECT_EQ(peer.received, frame);
    EXPECT_TRUE(eventually([] {
        return (vesk_chip_uart_status(VESK_CHIP_UART_USART0) & VESK_CHIP_UART_USR_TX_EMPTY) != 0;
    }));
    EXPECT_FALSE(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56)) << "84 bytes of credit left";

    peer.unplug();
    EXPECT_TRUE(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56))
        << "an unplugged cable is inactive";
}

TEST_F(LinkWire, WithoutFlowControlBytesBeyondTheCreditAreLost) {
    // Switched off before the peer connects: with flow control on, a new peer is granted the
    // FIFO's 16 bytes at once, and the final check for zero credit would fail.
    vesk_chip_uart_set_auto_flow_control(VESK_CHIP_UART_USART0, false);
    Peer peer;
    peer.grant(4);
    // The grant takes effect some time after the call. Writing before CTS falls could lose the
    // first digits too, not just those past the credit.
    ASSERT_TRUE(eventually([] { return !vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56); }));
    for (char c : std::string("0123456789")) {
        vesk_chip_uart_write(VESK_CHIP_UART_USART0, static_cast<uint8_t>(c));
    }
    ASSERT_TRUE(eventually([] {
        return (vesk_chip_uart_status(VESK_CHIP_UART_USART0) & VESK_CHIP_UART_USR_TX_EMPTY) != 0;
    }));
    peer.settle(20);
    // Ten bytes were written against a credit of 4: the transmitter still empties, but the last
    // six do not arrive.
    EXPECT_EQ(peer.received, "0123");
    EXPECT_EQ(peer.credit, 0u) << "RTS is not driven without flow control";
}

// `bytes` go out unframed, as the peer's raw message, and `fault` is a part of the text that the
// chip must report for them.
struct FaultCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes WithParamInterface rather than TestWithParam, which would bring in testing::Test a second
// time beside the one from LinkWire.
class LinkWireFault : public LinkWire, public testing::WithParamInterface<FaultCase> {};

TEST_P(LinkWireFault, ClosesTheWireAndDropsCts) {
    Peer peer;
    // The initial grant must be in place first, because the DataBeyondCredit case expects a fault
    // that names 16 credit.
    ASSERT_TRUE(peer.read_until([&] { return peer.credit == VESK_CHIP_UART_FIFO_SIZE; }));
    // Credit pulls CTS low, so that its high level at the end shows the fault's effect and not
    // just the idle state.
    peer.grant(5);
    ASSERT_TRUE(eventually([] { return !vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56); }));

    peer.send_raw(GetParam().bytes);
    EXPECT_TRUE(peer.read_until([&] { return peer.closed; }));
    EXPECT_TRUE(vesk_chip_link_wait_disconnected(5000));
    EXPECT_NE(vesk_chip_link_last_fault().find(GetParam().fault), std::string::npos)
        << vesk_chip_link_last_fault();
    EXPECT_TRUE(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_HP, 56));
}

// Builds a type byte of 0x01, the length with its low byte first, then n filler bytes. For n = 17
// the header is 01 11 00.
std::vector<uint8_t> data_message(size_t n) {
    std::vector<uint8_t> m = {0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    m.resize(3 + n, 0x55);
    return m;
}

// OversizedData sends a header alone: 0x01, 0x10 is 0x1001 = 4097, refused on the length before
// any payload arrives. DataBeyondCredit is well formed, but its 17 bytes are one more than the 16
// granted.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkWireFault,
    testing::Values(FaultCase{"UnknownType", {0x03, 0, 0, 0, 0}, "unknown message type 0x03"},
                    FaultCase{"ZeroType", {0x00}, "unknown message type 0x00"},
                    FaultCase{"EmptyData", {0x01, 0x00, 0x00}, "DATA message of 0 bytes"},
                    FaultCase{"OversizedData", {0x01, 0x01, 0x10}, "DATA message of 4097 bytes"},
                    FaultCase{"DataBeyondCredit", data_message(17), "with 16 credit"}),
    [](const testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

TEST_F(LinkWire, PacedWireTakesTenBitsPerByteAtTheProgrammedBaud) {
    // 115,200 baud: 180 MHz * 4 / 115,200 = 6250 = 97 * 64 + 42.
    usart0_setup(97, 42, true);
    ASSERT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_USART0), 115200u);
    vesk_chip_link_set_wire_speed(true);
    Peer peer;
    // More than the 1024 bytes of the frame, so the transfer does not pause for credit and the
    // time measured comes from the pacing.
    peer.grant(2000);
    const std::string frame = pattern(1024, 5);
    const VeskChipUdmaTransfer tx = usart0_tx(frame.data(), 1024);
    // Taken before the DMA starts, so the measured time cannot leave out the beginning of the
    // transfer.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(vesk_chip_udma_start(TX_CHANNEL, &tx));
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == 1024; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 10,240 bits take 88.9 ms; only the lower bound is a property of the wire.
    EXPECT_GE(elapsed, std::chrono::milliseconds(88));
    EXPECT_EQ(peer.received, frame);
}

TEST_F(LinkWire, SecondCableIsRefusedWhileOneIsPlugged) {
    Peer first;
    ASSERT_TRUE(vesk_chip_link_connected());
    Peer second;
    EXPECT_TRUE(second.read_until([&] { return second.closed; }));
    EXPECT_TRUE(vesk_chip_link_connected());
    // The refused cable must not disturb the first one, which still gets its grant for the FIFO.
    EXPECT_TRUE(first.read_until([&] { return first.credit == 16; }));
}

}  // namespace
