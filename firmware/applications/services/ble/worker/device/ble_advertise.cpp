/*
 * Runs a single advertising set in one of two modes, chosen by whether a bond exists. Unpaired, it
 * sends the full data and answers scans with the device name; paired, it sends only the leading
 * anonymous part, empties the scan response and lets in only the bonded central. Starting sets the
 * parameters, then the data, then enables the set. The name is kept as a ready-made element under
 * a lock, and setting it changes only this stored copy, so ble_advertise_refresh_data must follow
 * before the radio carries it.
 */
#include "applications/services/ble/worker/device/ble_advertise.h"

#include <string.h>

#include "applications/services/ble/ble_settings.h"
#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "rsi_ble_apis.h"

#define TAG "BleAdvertise"

// Setting the name, refreshing the data and copying the name element out take the lock; parameters
// and enabling do not touch the name and go without it.
struct BleAdvertiseContext {
    VeskMutex* lock;                   // guards local_name against a concurrent refresh
    BleAdvertiseLocalName local_name;  // the scan response's name element
};

// Sent byte for byte as it lies in memory, so the structs must have no padding. Each element
// starts with a length that counts the type byte and the value but not itself: 3 is one type byte
// and two value bytes. The anonymous part must stay first, because paired advertising sends just
// that many leading bytes.
constexpr BleAdvertiseConfigPublic advertise_config_template = {
    .anonymous =
        {
            // LE General Discoverable, BR/EDR not supported.
            .flags = {{2, BleAdvertiseElementFlags}, 0x06},
            .service_class = {{3, BleAdvertiseElementIncomplete16BitUuids}, 0x308A},
        },
    .appearance = {{3, BleAdvertiseElementAppearance}, 0x0880},
    .manufacturer = {{3, BleAdvertiseElementManufacturerData}, PELORIX_BLE_COMPANY_ID},
};

namespace {

// Its sizeof includes the NUL, so the uses below subtract one to get three bytes.
constexpr char ELLIPSIS[] = "...";

// Advertising set 0: connectable, scannable, legacy PDUs, 160-320 ms, all three channels.
constexpr uint8_t ADV_HANDLE = 0;
// Bits 0, 1 and 4: connectable, scannable, legacy PDUs.
constexpr uint16_t ADV_EVENT_PROPERTIES = 0x0013;
// Intervals count in units of 0.625 ms: 256 gives 160 ms and 512 gives 320 ms.
constexpr uint32_t ADV_INTERVAL_MIN = 256;
constexpr uint32_t ADV_INTERVAL_MAX = 512;
constexpr uint8_t ADV_CHANNEL_MAP = 7;
constexpr int8_t ADV_TX_POWER_NO_PREFERENCE = 127;
constexpr uint8_t PHY_LE_1M = 1;
// The bonded central only: a resolvable private address of ours, and scans and connections from
// the accept list alone.
constexpr uint8_t OWN_ADDRESS_RESOLVABLE = 2;
constexpr uint8_t FILTER_ACCEPT_LIST_ONLY = 3;
// Scan parameters the processor's extended advertising needs set.
constexpr uint8_t SCAN_FIRST_PHY_TYPE = 1;
// Also in 0.625 ms units: a 50 ms window in every 160 ms. The window must not exceed the interval.
constexpr uint16_t SCAN_INTERVAL = 256;
constexpr uint16_t SCAN_WINDOW = 80;
constexpr uint8_t AE_OPERATION_COMPLETE = 3;
constexpr uint8_t AE_FRAGMENT_PREFERENCE = 1;

// Holds the context's lock for the length of a scope, so every return releases it. Copying is
// deleted because a copy would release the lock a second time.
class AdvertiseLock {
  public:
    explicit AdvertiseLock(BleAdvertiseContext* context) : context_(context) {
        vesk_check(vesk_mutex_acquire(context_->lock, VeskWaitForever) == VeskStatusOk);
    }
    ~AdvertiseLock() { vesk_mutex_release(context_->lock); }
    AdvertiseLock(const AdvertiseLock&) = delete;
    AdvertiseLock& operator=(const AdvertiseLock&) = delete;

  private:
    BleAdvertiseContext* context_;
};

// The longest prefix of name of at most limit bytes that ends on a character boundary.
size_t utf8_prefix(const char* name, size_t size, size_t limit) {
    // Past this test size is greater than limit, so name[limit] below lies inside the text.
    if (size <= limit) {
        return size;
    }
    size_t cut = limit;
    // A continuation byte (10xxxxxx) at the cut belongs to the character before it.
    while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    // For the bytes 61 62 63 C3 A9 and limit 4, byte 4 is a continuation byte, so the cut moves
    // back to 3 and the two-byte character is dropped whole. If it finds no character start, the
    // cut ends at 0.
    return cut;
}

bool set_data(BleAdvertiseAeDataType type, const uint8_t* data, size_t size, const char* what) {
    rsi_ble_ae_data_t ae{};
    ae.type = type;
    ae.adv_handle = ADV_HANDLE;
    ae.operation = AE_OPERATION_COMPLETE;
    ae.frag_pref = AE_FRAGMENT_PREFERENCE;
    // Must come before the cast and the copy: a larger size would be cut to eight bits or overrun
    // ae.data. Size 0 passes and sets empty data.
    vesk_check(size <= RSI_BLE_AE_MAX_DATA);
    ae.data_len = static_cast<uint8_t>(size);
    memcpy(ae.data, data, size);
    const int32_t status = rsi_ble_set_ae_data(&ae);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "set %s data failed with 0x%lX", what,
                              static_cast<unsigned long>(static_cast<uint32_t>(status)));
        return false;
    }
    return true;
}

void set_parameters(bool paired, const rsi_bt_event_le_security_keys_t* keys) {
    // The list is rebuilt on each start, so a central whose bond is gone does not stay on it.
    rsi_ble_clear_acceptlist();
    rsi_ble_ae_adv_params_t params{};
    params.adv_handle = ADV_HANDLE;
    params.adv_event_prop = ADV_EVENT_PROPERTIES;
    params.primary_adv_intterval_min = ADV_INTERVAL_MIN;
    params.primary_adv_intterval_max = ADV_INTERVAL_MAX;
    params.primary_adv_chnl_map = ADV_CHANNEL_MAP;
    params.adv_tx_power = ADV_TX_POWER_NO_PREFERENCE;
    params.primary_adv_phy = PHY_LE_1M;
    params.sec_adv_phy = PHY_LE_1M;
    // Without a bond these fields keep their zeros, which mean a public own address and no
    // filtering of scans or connections.
    if (paired) {
        vesk_check(keys != nullptr);
        rsi_ble_addto_acceptlist(keys->Identity_addr, keys->Identity_addr_type);
        params.own_addr_type = OWN_ADDRESS_RESOLVABLE;
        params.peer_addr_type = keys->Identity_addr_type;
        memcpy(params.peer_dev_addr, keys->Identity_addr, sizeof params.peer_dev_addr);
        params.adv_filter_policy = FILTER_ACCEPT_LIST_ONLY;
    }
    int8_t power = 0;
    // A failure here or in the scan parameters is only logged; whether advertising runs is decided
    // by the enable call afterwards.
    const int32_t status = rsi_ble_set_ae_params(&params, &power);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "set ae params failed with 0x%lX",
                              static_cast<unsigned long>(static_cast<uint32_t>(status)));
    } else {
        vesk_log_print_format(VeskLogLevelInfo, TAG,
                              "Setting AE params successful and selected TX Power is %d dbm",
                              power);
    }

    rsi_ble_ae_set_scan_params_t scan{};
    scan.ScanParams[0].scan_type = SCAN_FIRST_PHY_TYPE;
    scan.ScanParams[0].ScanInterval = SCAN_INTERVAL;
    scan.ScanParams[0].ScanWindow = SCAN_WINDOW;
    const int32_t scan_status = rsi_ble_ae_set_scan_params(&scan);
    if (scan_status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "set ae scan params failed with 0x%lX",
                              static_cast<unsigned long>(static_cast<uint32_t>(scan_status)));
    }
}

// One set, no duration, no event limit.
int32_t enable(uint8_t on) {
    // Starting and stopping use the same request and differ only in the enable field.
    const rsi_ble_ae_adv_enable_t request = {
        .enable = on, .no_of_sets = 1, .adv_handle = ADV_HANDLE, .duration = 0, .max_ae_events = 0};
    return rsi_ble_start_ae_advertising(&request);
}

}  // namespace

BleAdvertiseContext* ble_advertise_alloc(void) {
    BleAdvertiseContext* context = new BleAdvertiseContext{};
    context->lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    // An empty complete name until one is set.
    context->local_name.header = {1, BleAdvertiseElementCompleteLocalName};
    return context;
}

void ble_advertise_set_name(BleAdvertiseContext* context, const char* name) {
    vesk_check(context != nullptr && name != nullptr);
    AdvertiseLock lock(context);
    BleAdvertiseLocalName& element = context->local_name;
    const size_t size = strlen(name);
    size_t kept = size;
    element.header.type = BleAdvertiseElementCompleteLocalName;
    // Clears the rest of a longer earlier name before the new one is copied in.
    memset(element.name, 0, sizeof element.name);
    // A name that fits is kept whole as a complete name. A longer one is cut at the smaller limit,
    // which must leave room for the three dots, and is marked as shortened.
    if (size > BLE_ADVERTISE_NAME_MAX) {
        kept = utf8_prefix(name, size, BLE_ADVERTISE_NAME_CUT);
        element.header.type = BleAdvertiseElementShortenedLocalName;
    }
    memcpy(element.name, name, kept);
    size_t length = kept;
    // True only for a shortened name, since otherwise kept equals size.
    if (kept < size) {
        memcpy(element.name + kept, ELLIPSIS, sizeof ELLIPSIS - 1);
        length += sizeof ELLIPSIS - 1;
    }
    // The added one is the type byte: "ORNEL Pad" has nine bytes, so the length is 10 and the
    // whole element takes 11.
    element.header.length = static_cast<uint8_t>(length + 1);
    // The element has no terminator, so the log gets a zeroed copy with one byte to spare.
    char text[BLE_ADVERTISE_NAME_MAX + 1] = {};
    memcpy(text, element.name, length);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "New device name: %s, size: %d", text,
                          static_cast<int>(length));
}

bool ble_advertise_refresh_data(BleAdvertiseContext* context, bool paired) {
    vesk_check(context != nullptr);
    AdvertiseLock lock(context);
    const uint8_t* advertising = reinterpret_cast<const uint8_t*>(&advertise_config_template);
    const size_t advertising_size =
        paired ? sizeof(BleAdvertiseConfigAnonymous) : sizeof advertise_config_template;
    // Each result is stored before the two are combined, so a failure here does not keep the scan
    // response from being set.
    const bool advertised =
        set_data(BleAdvertiseAeDataTypeAdvertise, advertising, advertising_size, "advertise");
    const uint8_t* name = reinterpret_cast<const uint8_t*>(&context->local_name);
    // When paired, size 0 empties the scan response, so the name is no longer broadcast. Otherwise
    // the added one is the length byte, which does not count itself.
    const size_t name_size = paired ? 0 : context->local_name.header.length + 1u;
    const bool responded =
        set_data(BleAdvertiseAeDataTypeScanResponse, name, name_size, "scan response");
    return advertised && responded;
}

bool ble_advertise_start(BleAdvertiseContext* context, bool paired,
                         const rsi_bt_event_le_security_keys_t* keys) {
    vesk_check(context != nullptr);
    // Parameters come first because they create the advertising set that the data belongs to. The
    // lock is not held here, as ble_advertise_refresh_data takes it itself.
    set_parameters(paired, keys);
    ble_advertise_refresh_data(context, paired);
    const int32_t status = enable(1);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to start advertising: 0x%08lX",
                              static_cast<unsigned long>(static_cast<uint32_t>(status)));
        return false;
    }
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Start advertising...");
    return true;
}

int32_t ble_advertise_stop(BleAdvertiseContext* context) {
    vesk_check(context != nullptr);
    // The processor's status goes back unlogged, so the caller has to judge a failure.
    return enable(0);
}

size_t ble_advertise_get_name_element(BleAdvertiseContext* context,
                                      uint8_t out[sizeof(BleAdvertiseLocalName)]) {
    vesk_check(context != nullptr && out != nullptr);
    AdvertiseLock lock(context);
    // Only the used part is copied, two bytes for an empty name; the rest of out stays as it was.
    const size_t size = context->local_name.header.length + 1u;
    memcpy(out, &context->local_name, size);
    return size;
}
