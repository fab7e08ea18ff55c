// General Diagnostics' facts from the port: counts beyond their attribute's range are refused,
// not cut, and the IP stack's interfaces are listed with their addresses.
#include <cstring>

#include <gtest/gtest.h>

#include "chip/platform/configuration.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter_glue/platform/onp/silabs_config.h"
#include "onp_fixture.h"

using namespace chip;
using namespace chip::DeviceLayer;
using chip::DeviceLayer::Internal::SilabsConfig;

namespace {

// Asks the diagnostic data provider for facts the tests have planted themselves: a reboot count
// written straight to the configuration store, and a made-up network interface added to lwIP. Each
// test works under the stack lock and, at its end, undoes what it planted, since the store and
// lwIP's interface list outlive a single test.
class DiagnosticsTest : public testing::Test {
  protected:
    void SetUp() override { onp_test::start(); }
};

TEST_F(DiagnosticsTest, RebootCountBeyondSixteenBitsIsRefused) {
    onp_test::with_stack_lock([] {
        uint32_t saved = 0;
        ASSERT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kCounterKey_RebootCount, saved),
                  CHIP_NO_ERROR);
        uint16_t count = 0;
        EXPECT_EQ(GetDiagnosticDataProvider().GetRebootCount(count), CHIP_NO_ERROR);
        EXPECT_EQ(count, saved);
        // 70000 does not fit in the 16-bit result: cut, it would read as 70000 - 65536 = 4464, a
        // believable but false count.
        ASSERT_EQ(
            SilabsConfig::WriteConfigValue(SilabsConfig::kCounterKey_RebootCount, uint32_t{70000}),
            CHIP_NO_ERROR);
        EXPECT_EQ(GetDiagnosticDataProvider().GetRebootCount(count),
                  CHIP_ERROR_INVALID_INTEGER_VALUE);
        ASSERT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kCounterKey_RebootCount, saved),
                  CHIP_NO_ERROR);
        // Starts at a value other than the expected one, so the 0 must come from the call.
        uint8_t reason = 0xFF;
        EXPECT_EQ(GetDiagnosticDataProvider().GetBootReason(reason), CHIP_NO_ERROR);
        EXPECT_EQ(reason, 0);
    });
}

// Drops the packet but reports success, so whatever lwIP sends on the interface goes nowhere. The
// buffer stays the caller's to free.
err_t NoOutput(struct netif*, struct pbuf*, const ip6_addr_t*) {
    return ERR_OK;
}

// Called back by netif_add_noaddr; a result other than ERR_OK would make the add return null.
err_t InitTestNetif(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->output_ip6 = NoOutput;
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    // The link-local address is built from this MAC: the 0x02 bit is flipped and FF FE put in the
    // middle, giving fe80::a1:b2ff:fec3:d4e5.
    const uint8_t mac[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    memcpy(netif->hwaddr, mac, sizeof(mac));
    return ERR_OK;
}

TEST_F(DiagnosticsTest, InterfacesOfTheIpStackAreListedWithTheirIpv6Addresses) {
    // Static because lwIP links the structure itself into its list; it also lets the lambda use it
    // without a capture.
    static struct netif netif;
    onp_test::with_stack_lock([] {
        // lwIP's netif calls need the core lock when made outside its own thread.
        LOCK_TCPIP_CORE();
        ASSERT_NE(netif_add_noaddr(&netif, nullptr, InitTestNetif, tcpip_input), nullptr);
        netif_create_ip6_linklocal_address(&netif, 1);
        // Set by hand, so the test need not wait for duplicate address detection.
        netif_ip6_addr_set_state(&netif, 0, IP6_ADDR_PREFERRED);
        netif_set_up(&netif);
        netif_set_link_up(&netif);
        UNLOCK_TCPIP_CORE();

        NetworkInterface* list = nullptr;
        ASSERT_EQ(GetDiagnosticDataProvider().GetNetworkInterfaces(&list), CHIP_NO_ERROR);
        const NetworkInterface* found = nullptr;
        for (const NetworkInterface* n = list; n != nullptr; n = n->next) {
            // Only the two letters are compared, so an interface number after them does not
            // matter.
            if (strncmp(n->name, "WL", 2) == 0)
                found = n;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->isOperational);
        EXPECT_EQ(found->type, 1);  // Wi-Fi
        EXPECT_EQ(found->hardwareAddressLength, 6);
        ASSERT_EQ(found->ipv6AddressCount, 1);
        EXPECT_EQ(found->ipv6Addresses[0][0], 0xFE);
        EXPECT_EQ(found->ipv6Addresses[0][1], 0x80);
        // Also ends the life of found, which points into this list.
        GetDiagnosticDataProvider().ReleaseNetworkInterfaces(list);

        LOCK_TCPIP_CORE();
        netif_remove(&netif);
        UNLOCK_TCPIP_CORE();
    });
}

}  // namespace
