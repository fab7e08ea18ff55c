// DNS message pieces that the mDNS responders share: big-endian fields, names (read with
// compression pointers, written as labels) and the constants of multicast DNS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/dnssd/advertiser.h"

namespace chip::Dnssd::Mdns {

inline constexpr uint16_t kPort = 5353;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;
// Top bit of a question's class: the querier asks for a unicast answer; of a record's class in
// a response: the record replaces what caches hold for its name and type.
inline constexpr uint16_t kClassTopBit = 0x8000;
// Legacy (non-5353) queriers get short-lived answers.
inline constexpr uint32_t kLegacyTtl = 10;
inline constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

// Reads a possibly compressed name at off into dotted lower-case text; the offset after the
// name, or 0 when malformed or too long.
size_t ReadName(const uint8_t* msg, size_t len, size_t off, char* out, size_t outLen);
// Appends the labels of a dotted name (labels of at most 63 bytes), without the final root
// label; false when out of room.
bool WriteLabels(uint8_t* msg, size_t cap, size_t& off, const char* dotted);
// <first>.<rest>; rest is written once per message and pointed to afterwards (restAt: its
// offset, 0 before it is written). An empty first writes rest alone.
bool WriteName(uint8_t* msg, size_t cap, size_t& off, const char* first, const char* rest,
               size_t& restAt);
bool EqualNoCase(const char* a, const char* b);
// "<type>.<proto>.local"
void ServiceDomain(const ServiceRecord& r, char* out, size_t len);
// A PTR answer <ownerFirst>.<service domain> -> <instance>.<service domain>; the class has the
// IN value (shared record: no cache-flush bit).
bool WritePtr(uint8_t* msg, size_t cap, size_t& off, const char* ownerFirst,
              const char* serviceDomain, size_t& domainAt, const ServiceRecord& r, uint32_t ttl);

}  // namespace chip::Dnssd::Mdns
