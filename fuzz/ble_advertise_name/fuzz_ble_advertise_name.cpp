// Device names from the other side (the Generic Access Device Name it sets) into the scan
// response's name element. An input is the name's bytes up to the first NUL. The element must
// hold the whole name when it fits (complete name), else at most 26 of its first bytes and "..."
// (shortened name), cut where no UTF-8 character is split.

#include <stdint.h>
#include <string.h>

#include <string>

#include "applications/services/ble/worker/device/ble_advertise.h"
#include "core/record.h"
#include "core/thread.h"
#include "fuzz_expect.h"
#include "fuzz_task.h"

namespace {

BleAdvertiseContext* context;

bool continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

void run_input(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    ble_advertise_set_name(context, name.c_str());
    uint8_t element[sizeof(BleAdvertiseLocalName)] = {};
    const size_t element_size = ble_advertise_get_name_element(context, element);
    EXPECT(element_size == element[0] + 1u && element_size <= sizeof element);
    const std::string shown(reinterpret_cast<const char*>(element + 2), element_size - 2);
    if (name.size() <= BLE_ADVERTISE_NAME_MAX) {
        EXPECT(element[1] == BleAdvertiseElementCompleteLocalName);
        EXPECT(shown == name);
        return;
    }
    EXPECT(element[1] == BleAdvertiseElementShortenedLocalName);
    EXPECT(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "...") == 0);
    const size_t kept = shown.size() - 3;
    EXPECT(kept <= BLE_ADVERTISE_NAME_CUT && name.compare(0, kept, shown, 0, kept) == 0);
    // The longest prefix that ends at a character boundary: the first byte left out starts a
    // character (a name of stray continuation bytes keeps nothing).
    size_t boundary = BLE_ADVERTISE_NAME_CUT;
    while (boundary > 0 && continuation(static_cast<uint8_t>(name[boundary]))) {
        boundary--;
    }
    EXPECT(kept == boundary);
}

void start(const uint8_t*, size_t) {
    context = ble_advertise_alloc();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_task::log_crashes_only();
    vesk_thread_init();
    vesk_record_init();
    fuzz_task::start(run_input);
    fuzz_task::handover->run = start;
    fuzz_task::run(nullptr, 0);
    fuzz_task::handover->run = run_input;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_task::run(data, size);
    return 0;
}
