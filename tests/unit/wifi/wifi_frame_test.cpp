// The split of the processor's receive buffers: descriptor checks, zero padding, EtherType route;
// and the reflected-frame test.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "applications/services/wifi/wifi_i.h"
#include "firmware_env.h"

namespace {

// The leading 0x02 marks both as unicast, locally administered addresses.
const uint8_t STATION[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t PEER[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A buffer of exactly descriptor + frame_bytes bytes whose descriptor says `described`.
std::vector<uint8_t> buffer(size_t described, size_t frame_bytes, uint16_t ethertype) {
    // The length goes into the first two descriptor bytes, low byte first: 1514 is 0x05EA, stored
    // as 0xEA, 0x05. The other descriptor bytes stay zero.
    std::vector<uint8_t> b(SL_SI91X_RX_DESCRIPTOR_LENGTH + frame_bytes);
    b[0] = static_cast<uint8_t>(described);
    b[1] = static_cast<uint8_t>(described >> 8);
    // The first 60 bytes count from 0x40 to 0x7B, so apart from the EtherType no payload byte of a
    // short frame can be mistaken for zero padding.
    for (size_t i = 0; i < frame_bytes; i++) {
        b[SL_SI91X_RX_DESCRIPTOR_LENGTH + i] = static_cast<uint8_t>(0x40 + i);
    }
    // The EtherType follows two six-byte addresses, high byte first. A frame under 14 bytes has no
    // room for it.
    if (frame_bytes >= 14) {
        b[SL_SI91X_RX_DESCRIPTOR_LENGTH + 12] = static_cast<uint8_t>(ethertype >> 8);
        b[SL_SI91X_RX_DESCRIPTOR_LENGTH + 13] = static_cast<uint8_t>(ethertype);
    }
    return b;
}

// The described length and the real byte count are separate so that a row can make the descriptor
// disagree with its buffer.
struct RouteCase {
    const char* name;
    size_t described;
    size_t frame_bytes;  // what the buffer really holds after the descriptor
    uint16_t ethertype;
    WifiFrameRoute route;
    size_t length;  // passed on
};

// GoogleTest finds this by argument type when it prints a failing parameter, so it has to stay in
// the namespace of RouteCase.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(FrameRoute, RoutesByEtherTypeAndTrustsNoLengthPastTheBuffer) {
    const RouteCase& c = GetParam();
    std::vector<uint8_t> b = buffer(c.described, c.frame_bytes, c.ethertype);
    // A heap copy of exactly the buffer's size: reading past it is an AddressSanitizer report.
    auto* exact = new uint8_t[b.size()];
    memcpy(exact, b.data(), b.size());
    uint8_t padded[WIFI_FRAME_MIN_LENGTH];
    // Filled with non-zero bytes, so padding that was not cleared fails the zero check below.
    memset(padded, 0xEE, sizeof padded);
    const uint8_t* frame = nullptr;
    size_t length = 0;
    EXPECT_EQ(wifi_net_route_frame(exact, b.size(), padded, &frame, &length), c.route);
    if (c.route != WifiFrameRouteDrop) {
        // A wrong length stops the test here, because the comparisons below use it as their bound.
        ASSERT_EQ(length, c.length);
        // For the 42-byte ARP frame, bytes 0 to 41 must match the input and 42 to 59 must be zero.
        // A frame of 60 bytes or more has no padding to check.
        const size_t real = std::min(c.described, length);
        EXPECT_EQ(memcmp(frame, b.data() + SL_SI91X_RX_DESCRIPTOR_LENGTH, real), 0);
        for (size_t i = real; i < length; i++) {
            EXPECT_EQ(frame[i], 0) << "padding byte " << i;
        }
    }
    delete[] exact;
}

// A described length of 14 is the shortest passed on, and 13 is dropped. 1600 is dropped although
// the buffer holds that many bytes, and 100 because it holds only 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRoute,
    testing::Values(
        RouteCase{"arp_of_42_is_padded_to_60", 42, 42, 0x0806, WifiFrameRouteOtherSide, 60},
        RouteCase{"ipv4_of_1514_as_it_is", 1514, 1514, 0x0800, WifiFrameRouteOtherSide, 1514},
        RouteCase{"ipv6_goes_to_the_local_stack", 86, 86, 0x86DD, WifiFrameRouteLocal, 86},
        RouteCase{"short_ipv6_is_padded_too", 54, 54, 0x86DD, WifiFrameRouteLocal, 60},
        RouteCase{"sixty_bytes_stay_sixty", 60, 60, 0x0800, WifiFrameRouteOtherSide, 60},
        RouteCase{"header_only", 14, 14, 0x88CC, WifiFrameRouteOtherSide, 60},
        RouteCase{"runt_below_a_header", 13, 13, 0, WifiFrameRouteDrop, 0},
        RouteCase{"zero_length", 0, 20, 0x0800, WifiFrameRouteDrop, 0},
        RouteCase{"length_past_the_buffer", 100, 60, 0x0800, WifiFrameRouteDrop, 0},
        RouteCase{"length_above_an_ethernet_frame", 1600, 1600, 0x0800, WifiFrameRouteDrop, 0},
        RouteCase{"buffer_shorter_than_a_descriptor", 0, 0, 0, WifiFrameRouteDrop, 0}),
    firmware_env::CaseName());

TEST(FrameRoute, BufferOfFewerBytesThanADescriptorIsDropped) {
    // The two bytes read as a plausible length of 60, so the drop must come from the buffer's size
    // and not from the described length.
    const uint8_t two[2] = {60, 0};
    uint8_t padded[WIFI_FRAME_MIN_LENGTH];
    const uint8_t* frame = nullptr;
    size_t length = 0;
    EXPECT_EQ(wifi_net_route_frame(two, sizeof two, padded, &frame, &length), WifiFrameRouteDrop);
    EXPECT_EQ(wifi_net_route_frame(nullptr, 0, padded, &frame, &length), WifiFrameRouteDrop);
}

// The destination fills bytes 0 to 5 and the source bytes 6 to 11. Only a frame from the station
// to another address counts as reflected; one from a peer, or from the station to itself, does
// not.
TEST(ReflectedFrame, OnlyTheStationsOwnFramesNotAddressedToIt) {
    uint8_t frame[14] = {};
    // The Ethernet multicast address for the IPv6 all-nodes group.
    const uint8_t all_nodes[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    memcpy(frame, all_nodes, 6);
    memcpy(frame + 6, STATION, 6);
    EXPECT_TRUE(wifi_net_is_reflected(frame, STATION));
    memcpy(frame + 6, PEER, 6);
    EXPECT_FALSE(wifi_net_is_reflected(frame, STATION));
    memcpy(frame, STATION, 6);
    memcpy(frame + 6, STATION, 6);
    EXPECT_FALSE(wifi_net_is_reflected(frame, STATION));
}

}  // namespace
