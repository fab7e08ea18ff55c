#include "applications/services/nwp_ready/nwp_ready.h"

#include "core/pubsub.h"
#include "core/record.h"

namespace {

constexpr char RECORD_WIFI[] = "wifi";
// The Wi-Fi service publishes its record as it allocates, well before this.
constexpr uint32_t WIFI_RECORD_WAIT_MS = 3000;

}  // namespace

void nwp_ready_on_system_start(void) {
    if (vesk_record_open_ex(RECORD_WIFI, WIFI_RECORD_WAIT_MS) != nullptr) {
        vesk_record_close(RECORD_WIFI);
        return;
    }
    vesk_record_create(RECORD_WIFI, vesk_pubsub_alloc());
}
