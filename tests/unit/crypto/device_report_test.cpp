// The device report's pieces: the processor version text, encryption mode names, the SlInfo
// frame's cut texts, and the registry's last flag across segments.
#include <string>
#include <vector>

#include "applications/services/device_info/device_info.h"
#include "applications/services/sl_info/sl_info.h"
#include "crypto_fixture.h"
#include "vesk_hal/info.h"

namespace {

using crypto_test::run_in_task;

// Checks the device report's parts one by one: a version text, the encryption mode names with
// their fallback, the cutting of frame texts, and the flag that marks the last property of a
// query. Results from calls made in a task are copied into host strings or a host vector, and the
// test body asserts on the copies afterwards. The query test has to run the start hook before it
// opens the record, since the hook publishes it.
TEST(DeviceReportTest, TheProcessorVersionTextAndTheEncryptionModes) {
    crypto_test::start_once();
    std::string text;
    run_in_task([&] {
        VeskString* s = vesk_string_alloc();
        // All eight values differ, so a swapped field shows in the text: 0x1B and 0x11 print in
        // hex as 1b11, then 2, 10, 1, 0 and 4 follow in decimal, and 0x24 ends it as 36.
        const SlRpsNwpVersion version = {2, 10, 0, 0x24, 1, 0x11, 0x1B, 4};
        sl_rps_format_nwp_version(s, &version);
        text = vesk_string_get_cstr(s);
        vesk_string_free(s);
    });
    EXPECT_EQ(text, "1b11.2.10.1.0.4.36");
    EXPECT_STREQ(vesk_hal_info_get_encryption_mode(0), "none");
    EXPECT_STREQ(vesk_hal_info_get_encryption_mode(1), "ctr");
    EXPECT_STREQ(vesk_hal_info_get_encryption_mode(2), "xts");
    EXPECT_STREQ(vesk_hal_info_get_encryption_mode(3), "unknown");
}

TEST(DeviceReportTest, SlInfoTextsAreCutTo128CharactersAndTerminated) {
    const std::string long_key(200, 'k');
    SlInfoIntercomFrame frame;
    sl_info_make_frame(long_key.c_str(), "v", true, &frame);
    // Reading the key as a C string also proves that the terminator sits right after character
    // 128.
    EXPECT_EQ(std::string(frame.key), std::string(128, 'k'));
    EXPECT_STREQ(frame.value, "v");
    EXPECT_EQ(frame.is_last, 1);
    sl_info_make_frame("k", std::string(128, 'v').c_str(), false, &frame);
    EXPECT_EQ(std::string(frame.value), std::string(128, 'v'));
    EXPECT_EQ(frame.is_last, 0);
}

// Reports its second property as last in whichever segment it serves, so the query itself has to
// clear that flag for a segment that is not the final one.
void two_properties(PropertyValueCallback out, char, void* segment, void* out_context) {
    const std::string name = static_cast<const char*>(segment);
    out((name + "1").c_str(), "a", false, out_context);
    out((name + "2").c_str(), "b", true, out_context);
}

TEST(DeviceReportTest, OnlyTheFinalSegmentsLastPropertyIsLast) {
    crypto_test::start_once();
    std::vector<std::pair<std::string, bool>> seen;
    run_in_task([&] {
        // The registry the hook publishes, with two segments of the test's own after the report's.
        device_info_on_system_start();
        auto* info = static_cast<DeviceInfo*>(vesk_record_open(RECORD_DEVICE_INFO));
        device_info_register_segment(info, two_properties, const_cast<char*>("first"));
        device_info_register_segment(info, two_properties, const_cast<char*>("second"));
        device_info_query(
            info,
            [](const char* key, const char*, bool last, void* context) {
                auto* out = static_cast<std::vector<std::pair<std::string, bool>>*>(context);
                vesk_host_heap_enter();
                out->emplace_back(key, last);
                vesk_host_heap_exit();
            },
            '_', &seen);
        vesk_record_close(RECORD_DEVICE_INFO);
    });
    // Indexes 0 to 26 are the report's own, 27 and 28 come from "first", 29 and 30 from "second".
    // The key first2 is sent with true but must arrive at index 28 with false.
    ASSERT_EQ(seen.size(), 27u + 4u);
    EXPECT_EQ(seen.front().first, "sl_firmware_commit");
    EXPECT_EQ(seen[26].first, "sl_mbr_variant");
    for (size_t i = 0; i + 1 < seen.size(); i++) {
        EXPECT_FALSE(seen[i].second) << seen[i].first;
    }
    EXPECT_EQ(seen.back(), std::make_pair(std::string("second2"), true));
}

}  // namespace
