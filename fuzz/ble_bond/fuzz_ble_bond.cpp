// Arbitrary bytes as the stored BLE bond (NVM object 0x10001), loaded as at the worker's creation
// and set up for address resolution on the simulated network processor. Only an object of exactly
// the record's size is taken, byte for byte; anything else leaves the record as allocated, and a
// bond exists exactly when the taken record's key has a non-zero byte. The same bytes as the
// bonded central's subscriptions (object 0x10003): taken byte for byte when they are whole entries
// within the maximum, else none.
#include <string.h>

#include <vector>

#include "applications/services/ble/worker/device/ble_security.h"
#include "applications/services/nvm/nvm.h"
#include "core/record.h"
#include "crypto_harness.h"

namespace {

constexpr size_t LARGEST_OBJECT = 512;

void run(const uint8_t* data, size_t size) {
    Nvm* nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    const size_t stored = size < LARGEST_OBJECT ? size : LARGEST_OBJECT;
    EXPECT(nvm_write(nvm, NvmKeyBlePairingData, data, stored));
    vesk_record_close(RECORD_NVM);

    BleSecurityData* security = ble_security_alloc();
    const bool paired = ble_security_init(security);
    BleSecurityData fresh{};
    fresh.version = BLE_SECURITY_DATA_VERSION;
    if (stored == sizeof(BleSecurityData)) {
        EXPECT(memcmp(security, data, sizeof(BleSecurityData)) == 0);
        bool key = false;
        for (uint8_t b : security->ltk.localltk) {
            key = key || b != 0;
        }
        EXPECT(paired == key);
    } else {
        EXPECT(!paired);
        EXPECT(memcmp(security, &fresh, sizeof fresh) == 0);
    }
    EXPECT(ble_security_pairing_present(security) == paired);
    ble_security_free(security);

    nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    EXPECT(nvm_write(nvm, NvmKeyBleCccdData, data, stored));
    vesk_record_close(RECORD_NVM);
    BleSecurityCccd cccds[BLE_SECURITY_CCCD_MAX];
    const size_t count = ble_security_load_cccds(cccds);
    const bool whole =
        stored != 0 && stored % sizeof(BleSecurityCccd) == 0 && stored <= sizeof cccds;
    EXPECT(count == (whole ? stored / sizeof(BleSecurityCccd) : 0));
    EXPECT(memcmp(cccds, data, count * sizeof(BleSecurityCccd)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    crypto_fuzz::init(nullptr, run);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size != 0) {  // an empty input is the harness's set-up call
        fuzz_task::run(data, size);
    }
    return 0;
}
