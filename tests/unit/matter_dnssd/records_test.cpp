/*
 * Checks how advertising parameters turn into DNS-SD records: the instance name, the subtypes and
 * the TXT entries. The commissionable tests start from one set of accepted values and either fill
 * in the remaining fields at their limits or push a single field out of range. The operational
 * test checks that both ids are padded to full width.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chip/dnssd/advertiser.h"

using namespace chip;

namespace {

// Everything set here is accepted, so when a test changes one field, a refusal can only come from
// that field.
Dnssd::CommissionAdvertisingParameters Valid() {
    Dnssd::CommissionAdvertisingParameters p;
    p.longDiscriminator = 0xFFF;
    p.vendorId = 0xFFFF;
    p.productId = 0xFFFF;
    p.commissioningMode = 2;
    return p;
}

TEST(DnssdRecords, TheLargestValuesStillMakeACommissionableRecord) {
    Dnssd::ServiceRecord r;
    Dnssd::CommissionAdvertisingParameters p = Valid();
    p.deviceName = "12345678901234567890123456789012";  // 32 bytes
    p.deviceType = 0xFFFFFFFF;
    p.sessionIdleIntervalMs = 3600000;
    p.sessionActiveIntervalMs = 3600000;
    p.pairingHint = 0xFFFF;
    p.pairingInstruction = "a";
    ASSERT_EQ(Dnssd::MakeCommissionableRecord(p, 0xFEDCBA9876543210ULL, r), CHIP_NO_ERROR);
    EXPECT_STREQ(r.instance, "FEDCBA9876543210");
    ASSERT_EQ(r.subtypeCount, 5u);
    // The short discriminator is the long one's top four bits.
    EXPECT_STREQ(r.subtypes[0], "_L4095");
    // 0xFFF >> 8 is 0xF, hence 15.
    EXPECT_STREQ(r.subtypes[1], "_S15");
    EXPECT_STREQ(r.subtypes[2], "_V65535");
    EXPECT_STREQ(r.subtypes[3], "_CM");
    EXPECT_STREQ(r.subtypes[4], "_T4294967295");
    // The count catches a lost entry even though only two of the nine are compared.
    ASSERT_EQ(r.txtCount, 9u);
    EXPECT_STREQ(r.txt[1], "VP=65535+65535");
    EXPECT_STREQ(r.txt[2], "CM=2");
}

TEST(DnssdRecords, ValuesOutsideTheirRangesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Dnssd::CommissionAdvertisingParameters&)> change;
    };
    // The numeric rows sit one step outside a limit: 0x1000 is 4096 where 4095 is the most, and
    // 3600001 follows the accepted 3600000.
    const Case cases[] = {
        {"discriminator of 13 bits", [](auto& p) { p.longDiscriminator = 0x1000; }},
        {"mode 0 (no window)", [](auto& p) { p.commissioningMode = 0; }},
        {"mode 3", [](auto& p) { p.commissioningMode = 3; }},
        {"device name of 33 bytes",
         [](auto& p) { p.deviceName = "123456789012345678901234567890123"; }},
        {"idle interval above an hour", [](auto& p) { p.sessionIdleIntervalMs = 3600001; }},
        {"active interval above an hour", [](auto& p) { p.sessionActiveIntervalMs = 3600001; }},
        // A TXT entry is one label of at most 63 bytes.
        {"pairing instruction of 61 bytes",
         [](auto& p) {
             // The key "PI=" adds three bytes, so 61 becomes 64, one over the limit.
             p.pairingInstruction = "1234567890123456789012345678901234567890123456789012345678901";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that changes do not add up.
        Dnssd::CommissionAdvertisingParameters p = Valid();
        c.change(p);
        Dnssd::ServiceRecord r;
        EXPECT_EQ(Dnssd::MakeCommissionableRecord(p, 1, r), CHIP_ERROR_INVALID_ARGUMENT);
    }
}

TEST(DnssdRecords, OperationalNamesAreFixedWidthHex) {
    Dnssd::OperationalAdvertisingParameters p;
    p.compressedFabricId = 0x1;
    p.nodeId = 0xABC;
    Dnssd::ServiceRecord r;
    ASSERT_EQ(Dnssd::MakeOperationalRecord(p, r), CHIP_NO_ERROR);
    // Both ids are padded to 16 digits: 0xABC gets thirteen zeros in front.
    EXPECT_STREQ(r.instance, "0000000000000001-0000000000000ABC");
    EXPECT_STREQ(r.type, "_matter");
    EXPECT_STREQ(r.proto, "_tcp");
    ASSERT_EQ(r.subtypeCount, 1u);
    EXPECT_STREQ(r.subtypes[0], "_I0000000000000001");
    EXPECT_EQ(r.txtCount, 0u);
}

}  // namespace
