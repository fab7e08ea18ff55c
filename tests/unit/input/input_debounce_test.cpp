#include "applications/services/input/input_debounce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_env.h"
#include "vesk_hal/resources.h"

namespace {

constexpr size_t KEYS = 3;

// One pass per entry, one character per key: 'L' the pin reads low (pressed), 'H' high.
struct DebounceCase {
    const char* name;
    std::vector<std::string> passes;
    std::vector<std::string> reports;  // "<pass> <key><+|->", passes counted from 1
    size_t quiet_from;                 // first pass that returns "nothing settling"
};

void PrintTo(const DebounceCase& c, std::ostream* os) {
    *os << c.name;
}

struct Bench {
    InputKeyState keys[KEYS] = {};
    const std::string* samples = nullptr;
    size_t pass = 0;
    std::vector<std::string> reports;
};

bool read_sample(const InputPin* pin, void* context) {
    Bench* bench = static_cast<Bench*>(context);
    return (*bench->samples)[static_cast<size_t>(pin - input_pins)] == 'L';
}

void record_report(InputKeyState* key, bool pressed, void* context) {
    Bench* bench = static_cast<Bench*>(context);
    EXPECT_EQ(key->level, pressed);
    bench->reports.push_back(std::to_string(bench->pass) + " " +
                             std::to_string(key->pin - input_pins) + (pressed ? "+" : "-"));
}

std::vector<std::string> repeat(const std::string& samples, size_t times) {
    return std::vector<std::string>(times, samples);
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class DebounceTest : public testing::TestWithParam<DebounceCase> {};

TEST_P(DebounceTest, ReportsAndSettling) {
    const DebounceCase& c = GetParam();
    Bench bench;
    for (size_t i = 0; i < KEYS; i++) {
        bench.keys[i].pin = &input_pins[i];
    }
    size_t quiet_from = 0;
    for (const std::string& samples : c.passes) {
        bench.samples = &samples;
        bench.pass++;
        const bool settling =
            input_debounce_pass(bench.keys, KEYS, read_sample, record_report, &bench);
        if (settling) {
            quiet_from = 0;
        } else if (quiet_from == 0) {
            quiet_from = bench.pass;
        }
    }
    EXPECT_EQ(bench.reports, c.reports);
    EXPECT_EQ(quiet_from, c.quiet_from);
    for (const InputKeyState& key : bench.keys) {
        EXPECT_LE(key.debounce_count, INPUT_DEBOUNCE_COUNT_MAX);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebounceTest,
    testing::Values(
        // The eleventh consecutive low sample reports, and that pass finds nothing settling.
        DebounceCase{"clean_press", repeat("LHH", 14), {"11 0+"}, 11},
        // Every bounce steps the count back, so the press waits for ten lows in a row.
        DebounceCase{"bouncing_press",
                     concat({{"LHH", "HHH", "LHH", "HHH"}, repeat("LHH", 12)}),
                     {"15 0+"},
                     15},
        // A release runs the count from 10 back to 0 first.
        DebounceCase{"release_after_press",
                     concat({repeat("LHH", 11), repeat("HHH", 12)}),
                     {"11 0+", "22 0-"},
                     22},
        // Five lows then highs: the count returns to 0 without ever reaching 10.
        DebounceCase{
            "glitch_is_never_reported", concat({repeat("LHH", 5), repeat("HHH", 8)}), {}, 11},
        // Key 1 is stable first but follows key 0, still settling: it waits until key 0 is
        // done and both are reported in table order in the same pass.
        DebounceCase{"stable_key_after_settling_key_waits",
                     concat({repeat("HLH", 2), repeat("LLH", 13)}),
                     {"13 0+", "13 1+"},
                     13},
        // The other way round a settling key later in the table holds nothing back.
        DebounceCase{"settling_key_after_stable_key_does_not_wait",
                     concat({repeat("LHH", 2), repeat("LLH", 13)}),
                     {"11 0+", "13 1+"},
                     13},
        // A key going up while another goes down (the slide switch): both in one pass.
        DebounceCase{"two_keys_change_together",
                     concat({repeat("LHH", 11), repeat("HLH", 12)}),
                     {"11 0+", "22 0-", "22 1+"},
                     22}),
    firmware_env::CaseName());

}  // namespace
