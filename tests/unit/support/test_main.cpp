#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Firmware code runs on many threads; the fork-only death test style is unsafe there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
