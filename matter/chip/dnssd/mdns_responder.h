// The answering side of multicast DNS for one node, without sockets: its services (with their
// subtypes, SRV and TXT records) and its host name, whose AAAA records are the addresses of the
// interface a query came in on. Builds the response to a query and the unsolicited
// announcements and goodbyes; a platform moves the bytes. Not thread safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "chip/dnssd/advertiser.h"

namespace chip::Dnssd::Mdns {

class Responder {
  public:
    static constexpr size_t kMaxServices = 6;
    // A response that fits the smallest IPv6 link MTU with its headers.
    static constexpr size_t kMaxMessage = 1232;
    static constexpr size_t kMaxHostName = 32;

    struct Addresses {
        const uint8_t (*v6)[16] = nullptr;
        size_t count = 0;
    };

    // One label, e.g. the hardware address in hex; the host is <name>.local.
    void SetHostName(const char* name);
    const char* HostName() const { return mHostName; }

    // Adds a service, or replaces the one with its instance name and type; false when full.
    bool Put(const ServiceRecord& record);
    // Forgets the service with that instance name and type; false when there was none.
    bool Remove(const ServiceRecord& record);
    size_t ServiceCount() const { return mCount; }
    const ServiceRecord& Service(size_t i) const { return mServices[i]; }

    // The response to one received message: its length, 0 when it is not a query or asks
    // nothing of ours. unicast: send it to the querier's address and port only (a legacy
    // querier on another port than 5353, or a question asking for a unicast answer).
    size_t Answer(const uint8_t* query, size_t len, uint16_t sourcePort, const Addresses& here,
                  uint8_t* out, size_t cap, bool& unicast) const;
    // An unsolicited response with every record of one service and the host's addresses; a
    // ttl of 0 makes it the service's goodbye.
    size_t Announce(const ServiceRecord& record, const Addresses& here, uint32_t ttl, uint8_t* out,
                    size_t cap) const;

  private:
    char mHostName[kMaxHostName + 1] = {};
    ServiceRecord mServices[kMaxServices];
    size_t mCount = 0;
};

using Services = std::span<const ServiceRecord* const>;

// Which questions a response answers: every one about our names, or only the subtype PTR
// questions, for a platform whose own responder answers the rest. Either way an instance in a
// PTR answer brings its SRV, TXT and the host's addresses as additional records.
enum class Questions : uint8_t { kAll, kSubtypesOnly };

// Responder::Answer over services held elsewhere (at most Responder::kMaxServices), for the host
// <hostName>.local.
size_t AnswerQuery(const char* hostName, Services services, Questions which, const uint8_t* query,
                   size_t len, uint16_t sourcePort, const Responder::Addresses& here, uint8_t* out,
                   size_t cap, bool& unicast);

}  // namespace chip::Dnssd::Mdns
