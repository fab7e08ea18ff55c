// General Diagnostics facts of a host device: its network interfaces as the kernel lists them
// (up, not loopback), with their hardware and IP addresses.
#pragma once

#include "chip/platform/configuration.h"

namespace chip::DeviceLayer::Posix {

class DiagnosticDataProviderImpl : public DiagnosticDataProvider {
  public:
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** out) override;
    void ReleaseNetworkInterfaces(NetworkInterface* interfaces) override;
};

}  // namespace chip::DeviceLayer::Posix
