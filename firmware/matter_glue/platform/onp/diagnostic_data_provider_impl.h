// General Diagnostics' facts on the firmware: the counts of the configuration manager and the
// interfaces of the local IP stack. Heap figures are not offered. Matter thread.
#pragma once

#include "chip/platform/configuration.h"

namespace chip::DeviceLayer {

class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
  public:
    bool SupportsWatermarks() override { return true; }
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** out) override {
        *out = nullptr;
        return CHIP_NO_ERROR;
    }
    // INVALID_INTEGER_VALUE for counts beyond the attribute's range.
    CHIP_ERROR GetRebootCount(uint16_t& count) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
    CHIP_ERROR GetBootReason(uint8_t& reason) override;
    // One entry per interface of the IP stack with its IPv6 addresses; released below.
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** out) override;
    void ReleaseNetworkInterfaces(NetworkInterface* interfaces) override;

    static DiagnosticDataProviderImpl sInstance;
};

inline DiagnosticDataProviderImpl& GetDiagnosticDataProviderImpl() {
    return DiagnosticDataProviderImpl::sInstance;
}

}  // namespace chip::DeviceLayer
