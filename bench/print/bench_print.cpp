// Throughput of the firmware's printf engine against the host C library on a log-like line, and
// of CRC-32. Runs on a plain host thread, so snprintf here is the host's.
//
// With arguments "WORKLOAD COUNT" it runs one workload COUNT times instead, for the instruction
// counts of bench/instructions: callgrind collects inside the workload_* function only.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "print/printf.h"
#include "toolbox/crc32_calc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps results observable so that the compiler cannot drop the work being measured.
volatile uint64_t g_sink;

template <typename Body>
double median_ns_per_op(Body body, int iterations) {
    std::vector<double> rounds;
    for (int round = 0; round < 9; round++) {
        const auto start = Clock::now();
        uint64_t sum = 0;
        for (int i = 0; i < iterations; i++) {
            sum += body(i);
        }
        const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start);
        g_sink = sum;
        rounds.push_back(elapsed.count() / iterations);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

char g_line[256];

// The shape of a log line: tick, colour, level, tag, then a message with the usual conversions.
#define LOG_LINE_FORMAT              \
    "%lu \x1b[0;32m[%s][%s] \x1b[0m" \
    "connected to %s, rssi %d dBm, ch %u, 0x%08lx"

uint64_t engine_line(int i) {
    return static_cast<uint64_t>(snprintf_(g_line, sizeof g_line, LOG_LINE_FORMAT,
                                           static_cast<unsigned long>(1523 + i), "I", "Wifi",
                                           "office-ap", -61 - (i & 7), 6u,
                                           static_cast<unsigned long>(0xC0FFEE00u + i))) +
           static_cast<uint8_t>(g_line[3]);
}

uint64_t host_line(int i) {
    return static_cast<uint64_t>(snprintf(g_line, sizeof g_line, LOG_LINE_FORMAT,
                                          static_cast<unsigned long>(1523 + i), "I", "Wifi",
                                          "office-ap", -61 - (i & 7), 6u,
                                          static_cast<unsigned long>(0xC0FFEE00u + i))) +
           static_cast<uint8_t>(g_line[3]);
}

uint8_t g_block[64 * 1024];

void fill_block() {
    for (size_t i = 0; i < sizeof g_block; i++) {
        g_block[i] = static_cast<uint8_t>(i * 131 + 7);
    }
}

uint64_t crc_block(int i) {
    g_block[0] = static_cast<uint8_t>(i);
    return crc32_calc_buffer(0, g_block, sizeof g_block);
}

template <typename Body>
uint64_t repeat(Body body, int count) {
    uint64_t sum = 0;
    for (int i = 0; i < count; i++) {
        sum += body(i);
    }
    return sum;
}

}  // namespace

// The counted regions: C names, so that callgrind's --toggle-collect can name them.
extern "C" {
__attribute__((noinline)) uint64_t workload_printf_engine(int count) {
    return repeat(engine_line, count);
}
__attribute__((noinline)) uint64_t workload_printf_glibc(int count) {
    return repeat(host_line, count);
}
// Per 64 KiB block.
__attribute__((noinline)) uint64_t workload_crc32_block(int count) {
    return repeat(crc_block, count);
}
}

int main(int argc, char** argv) {
    if (argc == 3) {
        fill_block();
        const int count = atoi(argv[2]);
        uint64_t (*workload)(int) = nullptr;
        if (strcmp(argv[1], "printf_engine") == 0) {
            workload = workload_printf_engine;
        } else if (strcmp(argv[1], "printf_glibc") == 0) {
            workload = workload_printf_glibc;
        } else if (strcmp(argv[1], "crc32_block") == 0) {
            workload = workload_crc32_block;
        }
        if (workload == nullptr || count <= 0) {
            fprintf(stderr, "bench_print: unknown workload %s or count %s\n", argv[1], argv[2]);
            return 2;
        }
        // One call of each outside the counted region resolves lazy bindings and warms the caches.
        g_sink = engine_line(0) + host_line(0) + crc_block(0);
        g_sink = workload(count);
        return 0;
    }

    const double engine_ns = median_ns_per_op(engine_line, 200000);
    const double host_ns = median_ns_per_op(host_line, 200000);
    printf("RESULT printf_engine_log_line_ns_per_op %.1f ns\n", engine_ns);
    printf("RESULT printf_glibc_log_line_ns_per_op %.1f ns\n", host_ns);
    printf("RESULT printf_vs_glibc_ratio %.3f ratio\n", engine_ns / host_ns);

    fill_block();
    const double crc_ns = median_ns_per_op(crc_block, 200);
    printf("RESULT crc32_throughput_mb_s %.1f MB/s\n", sizeof g_block / crc_ns * 1e3);
    return 0;
}
