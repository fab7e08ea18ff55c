#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "lwip/opt.h"

namespace {

struct Pool {
    const char* name;
    int count;
};

// lwIP's own pool list, expanded under our options: which pools exist follows from the
// protocol options, not from the counts alone.
constexpr Pool kConfigured[] = {
#define LWIP_MEMPOOL(name, num, size, desc) {desc, num},
#include "lwip/priv/memp_std.h"
};

// What `netstat -s` reports, in its order.
constexpr Pool kExpected[] = {
    {"RAW_PCB", 2},       {"UDP_PCB", 8},          {"TCP_PCB", 4},       {"TCP_PCB_LISTEN", 4},
    {"TCP_SEG", 9},       {"FRAG_PBUF", 0},        {"NETBUF", 2},        {"NETCONN", 0},
    {"TCPIP_MSG_API", 8}, {"TCPIP_MSG_INPKT", 12}, {"SYS_TIMEOUT", 5},   {"ND6_QUEUE", 8},
    {"IP6_REASSDATA", 0}, {"MLD6_GROUP", 4},       {"PBUF_REF/ROM", 16}, {"PBUF_POOL", 32},
};

TEST(LwipPools, ConfigurationGivesTheSixteenPoolsInOrder) {
    ASSERT_EQ(std::size(kConfigured), std::size(kExpected));
    for (size_t i = 0; i < std::size(kExpected); ++i) {
        EXPECT_STREQ(kConfigured[i].name, kExpected[i].name) << "pool " << i;
        EXPECT_EQ(kConfigured[i].count, kExpected[i].count) << kExpected[i].name;
    }
}

}  // namespace
