// The DNS-SD advertiser of a host device: multicast DNS on UDP port 5353 of every interface that
// is up, multicast-capable and not loopback, answered by a thread of its own from the stack's
// records. New and changed services are announced three times a second apart, withdrawn ones
// get a goodbye, and a stop says goodbye to all. No probing: the commissionable instance name
// is 64 random bits, the operational one is the node's own. API on the stack thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "chip/dnssd/advertiser.h"
#include "chip/dnssd/mdns_responder.h"

namespace chip::Dnssd {

class AdvertiserPosix : public ServiceAdvertiser {
  public:
    // Binds the mDNS port (shared with other responders on the host) and starts answering.
    // The host name is the hardware address of the first interface that has one, in hex.
    CHIP_ERROR Init();
    // As Init, with a given commissionable instance name (tests).
    CHIP_ERROR Init(uint64_t commissionableInstanceName);
    // Goodbyes for every service, then the thread stops.
    void Shutdown();

    CHIP_ERROR RemoveServices() override;
    CHIP_ERROR Advertise(const CommissionAdvertisingParameters& params) override;
    CHIP_ERROR Advertise(const OperationalAdvertisingParameters& params) override;
    CHIP_ERROR FinalizeServiceUpdate() override;

    const char* HostName() const { return mResponder.HostName(); }

  private:
    struct Pending {
        ServiceRecord record;
        uint32_t ttl = 0;         // 0: a goodbye
        uint64_t dueMs = 0;       // monotonic
        uint8_t repeatsLeft = 0;  // announcements still to send after this one
    };

    CHIP_ERROR Publish(const ServiceRecord& record);
    void Run();
    void Receive();
    void SendDue(uint64_t nowMs);
    void JoinNewInterfaces();
    void SendOnEveryInterface(const ServiceRecord& record, uint32_t ttl);
    void Wake();

    std::mutex mMutex;  // everything below, between the stack thread and the responder's
    Mdns::Responder mResponder;
    std::vector<ServiceRecord> mStale;    // withdrawn by RemoveServices, not advertised again
    std::vector<ServiceRecord> mUpdated;  // advertised since RemoveServices: new or changed
    std::vector<Pending> mPending;
    std::vector<unsigned> mJoined;  // interface indexes the group is joined on
    uint64_t mCommissionableName = 0;
    int mSocket = -1;
    int mWake[2] = {-1, -1};
    bool mRunning = false;
    std::thread mThread;
};

}  // namespace chip::Dnssd
