// Keeps the node's DNS-SD services in step with the server: one operational service per
// fabric, and the commissionable service while a commissioning window is open. The server
// calls StartServer whenever a window opens or closes and a fabric is committed or removed.
#pragma once

#include <optional>

#include "chip/dnssd/advertiser.h"

namespace chip::app {

class DnssdServer {
  public:
    static DnssdServer& Instance();

    // None: nothing is advertised (a host tool, or a platform without DNS-SD).
    void SetAdvertiser(Dnssd::ServiceAdvertiser* advertiser) { mAdvertiser = advertiser; }
    void SetDeviceType(std::optional<uint32_t> deviceType) { mDeviceType = deviceType; }
    // Kept by pointer; up to 32 bytes.
    void SetDeviceName(const char* name) { mDeviceName = name; }

    // Publishes the current set; services no longer wanted are withdrawn. Stack thread.
    CHIP_ERROR StartServer();
    // Withdraws every service (the server stops).
    void StopServer();

  private:
    Dnssd::ServiceAdvertiser* mAdvertiser = nullptr;
    std::optional<uint32_t> mDeviceType;
    const char* mDeviceName = nullptr;
};

}  // namespace chip::app
