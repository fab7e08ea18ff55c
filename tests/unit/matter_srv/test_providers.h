// The providers the service installs in these tests, and what the Initialization frame gave them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace matter_srv_test {

constexpr uint32_t PASSCODE = 20202021;
constexpr uint16_t DISCRIMINATOR = 3840;
constexpr uint16_t VENDOR_ID = 0xFFF1;
constexpr uint16_t PRODUCT_ID = 0x8000;

struct Initialization {
    std::vector<uint8_t> cd;
    uint16_t hardware_number = 0;
    std::string hardware_text;
    int calls = 0;           // frames applied
    void* thread = nullptr;  // the thread that applied the last one
};

// A copy of what the providers were handed so far. Any thread.
Initialization initialization();

}  // namespace matter_srv_test
