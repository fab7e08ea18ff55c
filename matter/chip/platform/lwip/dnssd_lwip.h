// The DNS-SD advertiser over lwIP's mDNS responder, on one interface. lwIP answers for the host
// name (AAAA), the service types, instances, SRV and TXT; this advertiser adds the answers to
// subtype queries (<subtype>._sub.<type>.<proto>.local PTR), which lwIP's responder does not
// know, by looking at queries before the responder does. One instance per process; stack
// thread (lwIP entered under its core lock).
#pragma once

#include <cstdint>

#include "chip/dnssd/advertiser.h"

struct netif;

namespace chip::Dnssd {

class AdvertiserLwIP : public ServiceAdvertiser {
  public:
    static constexpr size_t kMaxServices = 6;

    // Starts the responder on nif (up, with its hardware address: the host name is that
    // address in hex); the commissionable instance name is drawn from the stack's DRBG.
    CHIP_ERROR Init(netif* nif);
    // As Init, with a given commissionable instance name.
    CHIP_ERROR Init(netif* nif, uint64_t commissionableInstanceName);
    void Shutdown();

    // Services advertised again before FinalizeServiceUpdate stay published as they are (no new
    // probing, no goodbye); the others are withdrawn then, with a goodbye.
    CHIP_ERROR RemoveServices() override;
    CHIP_ERROR Advertise(const CommissionAdvertisingParameters& params) override;
    CHIP_ERROR Advertise(const OperationalAdvertisingParameters& params) override;
    CHIP_ERROR FinalizeServiceUpdate() override;

    const char* HostName() const { return mHostName; }

  private:
    struct Slot {
        ServiceRecord record;
        int8_t lwipSlot = -1;
        // Withdrawn by RemoveServices and not advertised again before FinalizeServiceUpdate.
        bool stale = false;
    };

    friend struct AdvertiserLwIPAccess;
    CHIP_ERROR Publish(const ServiceRecord& record);

    netif* mNetif = nullptr;
    uint64_t mCommissionableName = 0;
    char mHostName[17] = {};
    Slot mSlots[kMaxServices];
};

}  // namespace chip::Dnssd
