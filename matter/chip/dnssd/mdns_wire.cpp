/*
 * Reads and writes names and PTR records in DNS messages held in caller-owned buffers. The writers
 * share a cursor, off, that moves past what they append; on false it may already have moved, so a
 * caller that goes on must restore it. WritePtr hands domainAt to WriteName for both owner and
 * target, which lets the second name point back to the service domain instead of repeating it.
 */
#include "chip/dnssd/mdns_wire.h"

#include <cstdio>
#include <cstring>

namespace chip::Dnssd::Mdns {

size_t ReadName(const uint8_t* msg, size_t len, size_t off, char* out, size_t outLen) {
    size_t end = 0;
    size_t used = 0;
    // Counts pointers alone, which stops names whose pointers form a loop.
    for (int jumps = 0; jumps < 16;) {
        if (off >= len)
            return 0;
        const uint8_t c = msg[off];
        if (c == 0) {
            out[used] = '\0';
            return end != 0 ? end : off + 1;
        }
        if ((c & 0xC0) == 0xC0) {
            if (off + 1 >= len)
                return 0;
            // The name ends in the message after its first pointer, wherever the later labels are
            // read from.
            if (end == 0)
                end = off + 2;
            off = static_cast<size_t>((c & 0x3F) << 8 | msg[off + 1]);
            ++jumps;
            continue;
        }
        // The 2 leaves room for a dot and the terminator: with outLen 8, "abc.xyz" just fits.
        if ((c & 0xC0) != 0 || off + 1 + c > len || used + c + 2 > outLen)
            return 0;
        if (used != 0)
            out[used++] = '.';
        for (size_t i = 0; i < c; ++i) {
            const char ch = static_cast<char>(msg[off + 1 + i]);
            out[used++] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
        off += 1 + c;
    }
    return 0;
}

bool WriteLabels(uint8_t* msg, size_t cap, size_t& off, const char* dotted) {
    while (*dotted != '\0') {
        const char* dot = strchr(dotted, '.');
        const size_t n = dot != nullptr ? static_cast<size_t>(dot - dotted) : strlen(dotted);
        // 63 is the limit because the top two bits of a length byte mark a pointer.
        if (n == 0 || n > 63 || off + 1 + n > cap)
            return false;
        msg[off++] = static_cast<uint8_t>(n);
        memcpy(msg + off, dotted, n);
        off += n;
        dotted += n;
        if (*dotted == '.')
            ++dotted;
    }
    return true;
}

bool WriteName(uint8_t* msg, size_t cap, size_t& off, const char* first, const char* rest,
               size_t& restAt) {
    if (!WriteLabels(msg, cap, off, first))
        return false;
    if (restAt != 0) {
        if (off + 2 > cap)
            return false;
        // Fourteen bits hold the offset, so restAt must stay below 0x4000; 0x10C becomes C1 0C.
        msg[off++] = static_cast<uint8_t>(0xC0 | restAt >> 8);
        msg[off++] = static_cast<uint8_t>(restAt);
        return true;
    }
    restAt = off;
    if (!WriteLabels(msg, cap, off, rest) || off + 1 > cap)
        return false;
    msg[off++] = 0;
    return true;
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (ca != cb)
            return false;
    }
    return *a == *b;
}

void ServiceDomain(const ServiceRecord& r, char* out, size_t len) {
    snprintf(out, len, "%s.%s.local", r.type, r.proto);
}

bool WritePtr(uint8_t* msg, size_t cap, size_t& off, const char* ownerFirst,
              const char* serviceDomain, size_t& domainAt, const ServiceRecord& r, uint32_t ttl) {
    if (!WriteName(msg, cap, off, ownerFirst, serviceDomain, domainAt) || off + 10 > cap)
        return false;
    Put16(msg + off, kTypePtr);
    Put16(msg + off + 2, kClassIn);
    Put32(msg + off + 4, ttl);
    // The length is filled in last, as compression decides the size of the target name.
    const size_t rdlenAt = off + 8;
    off += 10;
    const size_t rdata = off;
    if (!WriteName(msg, cap, off, r.instance, serviceDomain, domainAt))
        return false;
    Put16(msg + rdlenAt, static_cast<uint16_t>(off - rdata));
    return true;
}

}  // namespace chip::Dnssd::Mdns
