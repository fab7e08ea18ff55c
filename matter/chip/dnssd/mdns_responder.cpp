/*
 * Builds mDNS responses in two steps: a Selection marks which records of which service to send,
 * then a Writer appends them behind the space kept for the header. The header is filled in last,
 * because its counts are known only after writing. AnswerQuery derives the selection from the
 * questions, while Announce sets it directly; both share the writing path. A result of 0 means
 * there is nothing to send, be it for a malformed query, no match or too small a buffer.
 */
#include "chip/dnssd/mdns_responder.h"

#include <cstdio>
#include <cstring>

#include "chip/dnssd/mdns_wire.h"

namespace chip::Dnssd::Mdns {

namespace {

constexpr char kServicesName[] = "_services._dns-sd._udp.local";

// What one response carries, per service: bits of kPtr... and the host's addresses.
enum : uint8_t {
    kPtr = 0x01,     // <domain> PTR <instance>
    kSubPtr = 0x02,  // <subtype>._sub.<domain> PTR <instance> (which ones: subMask)
    kSrv = 0x04,
    kTxt = 0x08,
    kEnumPtr = 0x10,  // _services._dns-sd._udp.local PTR <domain>
};

// Both arrays run parallel to the list of services: entry i belongs to services[i]. Bit k of
// subMask stands for subtypes[k], so a uint8_t leaves room for at most 8 subtypes per service.
struct Selection {
    uint8_t records[Responder::kMaxServices] = {};
    uint8_t subMask[Responder::kMaxServices] = {};
    bool addresses = false;
};

// Writes one record; rdata(out, cap, off) appends its data. false when out of room.
template <typename F>
bool WriteRecord(uint8_t* msg, size_t cap, size_t& off, const char* name, uint16_t type,
                 uint16_t klass, uint32_t ttl, F&& rdata) {
    // The 11 bytes are the root label (1), type (2), class (2), TTL (4) and data length (2).
    if (!WriteLabels(msg, cap, off, name) || off + 11 > cap)
        return false;
    msg[off++] = 0;
    Put16(msg + off, type);
    Put16(msg + off + 2, klass);
    Put32(msg + off + 4, ttl);
    // The data length is known only after rdata has run, so its place is remembered and filled in
    // below; an AAAA record gets 16 there.
    const size_t lengthAt = off + 8;
    off += 10;
    const size_t start = off;
    if (!rdata(msg, cap, off))
        return false;
    Put16(msg + lengthAt, static_cast<uint16_t>(off - start));
    return true;
}

bool WriteFullName(uint8_t* msg, size_t cap, size_t& off, const char* name) {
    if (!WriteLabels(msg, cap, off, name) || off + 1 > cap)
        return false;
    msg[off++] = 0;
    return true;
}

// A label of 63 characters, a dot and a domain of at most 79 make 143, so instance has room for
// the longest name.
struct Names {
    char domain[80];
    char instance[160];
};

Names NamesOf(const ServiceRecord& r) {
    Names n;
    ServiceDomain(r, n.domain, sizeof(n.domain));
    snprintf(n.instance, sizeof(n.instance), "%s.%s", r.instance, n.domain);
    return n;
}

// Appends records one after another and remembers the first failure, so callers can write a whole
// selection and check once at the end. It keeps the host name, addresses and buffer by pointer or
// reference, so they must outlive it.
class Writer {
  public:
    Writer(const char* host, const Responder::Addresses& here, uint8_t* out, size_t cap,
           uint32_t ttl, bool cacheFlush)
        : mHost(host),
          mHere(here),
          mOut(out),
          mCap(cap),
          mTtl(ttl),
          mUnique(static_cast<uint16_t>(kClassIn | (cacheFlush ? kClassTopBit : 0))) {}

    // Given out by reference so that AnswerQuery can move it past an echoed question before the
    // first record is written.
    size_t& Offset() { return mOff; }
    bool Failed() const { return mFailed; }

    // Never carries the cache-flush bit: other nodes own PTR records under the same name, and the
    // bit would make receivers drop theirs.
    void Ptr(const char* owner, const char* target) {
        Record(owner, kTypePtr, kClassIn,
               [&](uint8_t* m, size_t c, size_t& o) { return WriteFullName(m, c, o, target); });
    }
    void Srv(const ServiceRecord& r, const char* instance) {
        Record(instance, kTypeSrv, mUnique, [&](uint8_t* m, size_t c, size_t& o) {
            if (o + 6 > c)
                return false;
            Put16(m + o, 0);      // priority
            Put16(m + o + 2, 0);  // weight
            Put16(m + o + 4, r.port);
            o += 6;
            return WriteFullName(m, c, o, mHost);
        });
    }
    void Txt(const ServiceRecord& r, const char* instance) {
        Record(instance, kTypeTxt, mUnique, [&](uint8_t* m, size_t c, size_t& o) {
            if (r.txtCount == 0) {
                if (o + 1 > c)
                    return false;
                m[o++] = 0;  // a TXT record holds at least one string
                return true;
            }
            for (size_t i = 0; i < r.txtCount; ++i) {
                const size_t n = strlen(r.txt[i]);
                if (o + 1 + n > c)
                    return false;
                // The length byte cannot overflow, as a TXT slot holds at most 63 characters.
                m[o++] = static_cast<uint8_t>(n);
                memcpy(m + o, r.txt[i], n);
                o += n;
            }
            return true;
        });
    }
    void Addresses() {
        for (size_t i = 0; i < mHere.count; ++i) {
            Record(mHost, kTypeAaaa, mUnique, [&](uint8_t* m, size_t c, size_t& o) {
                if (o + 16 > c)
                    return false;
                memcpy(m + o, mHere.v6[i], 16);
                o += 16;
                return true;
            });
        }
    }

  private:
    template <typename F>
    void Record(const char* name, uint16_t type, uint16_t klass, F&& rdata) {
        // A failed record may leave the offset in the middle of its bytes, so nothing may be
        // appended after it, even if it would fit.
        if (mFailed)
            return;
        if (!WriteRecord(mOut, mCap, mOff, name, type, klass, mTtl, rdata)) {
            mFailed = true;
            return;
        }
        ++mCount;
    }

  public:
    // Counts complete records across both sections; WriteSelection takes differences of it.
    uint16_t mCount = 0;

  private:
    const char* mHost;
    const Responder::Addresses& mHere;
    uint8_t* mOut;
    size_t mCap;
    size_t mOff = kHeaderSize;
    uint32_t mTtl;
    uint16_t mUnique;
    bool mFailed = false;
};

// Answers first, then the additional records they make useful that are not answers already.
void WriteSelection(Services services, const Selection& answers, const Selection& additional,
                    Writer& w, uint16_t& answerCount, uint16_t& additionalCount) {
    auto write = [&](const Selection& s) {
        // The section count is the growth of mCount: if it stands at 4 after the answers and at 7
        // after the second pass, there are 3 additional records.
        const uint16_t before = w.mCount;
        for (size_t i = 0; i < services.size(); ++i) {
            const ServiceRecord& r = *services[i];
            const Names n = NamesOf(r);
            if (s.records[i] & kEnumPtr)
                w.Ptr(kServicesName, n.domain);
            if (s.records[i] & kPtr)
                w.Ptr(n.domain, n.instance);
            for (size_t k = 0; k < r.subtypeCount; ++k) {
                if ((s.subMask[i] & (1u << k)) == 0)
                    continue;
                char owner[128];
                snprintf(owner, sizeof(owner), "%s._sub.%s", r.subtypes[k], n.domain);
                w.Ptr(owner, n.instance);
            }
            if (s.records[i] & kSrv)
                w.Srv(r, n.instance);
            if (s.records[i] & kTxt)
                w.Txt(r, n.instance);
        }
        if (s.addresses)
            w.Addresses();
        return static_cast<uint16_t>(w.mCount - before);
    };
    // The order matters: a DNS message has its answers before its additional records, and a
    // receiver tells them apart by the counts alone.
    answerCount = write(answers);
    additionalCount = write(additional);
}

size_t Finish(uint8_t* out, Writer& w, uint16_t id, uint16_t questions, uint16_t answers,
              uint16_t additional) {
    // Additional records alone are not worth a response, so no answers gives 0 as well.
    if (w.Failed() || answers == 0)
        return 0;
    // Clears the authority count at offset 8 too, which is not set below.
    memset(out, 0, kHeaderSize);
    Put16(out, id);
    Put16(out + 2, kFlagsResponse);
    Put16(out + 4, questions);
    Put16(out + 6, answers);
    Put16(out + 10, additional);
    return w.Offset();
}

}  // namespace

void Responder::SetHostName(const char* name) {
    // A name too long for the buffer is cut. While the name is empty, AnswerQuery stays silent.
    snprintf(mHostName, sizeof(mHostName), "%s", name);
}

// Instance and type together identify a service. A known one is replaced in place, which works
// even when the table is full; false means a new service found no room.
bool Responder::Put(const ServiceRecord& record) {
    for (size_t i = 0; i < mCount; ++i) {
        if (strcmp(mServices[i].instance, record.instance) == 0 &&
            strcmp(mServices[i].type, record.type) == 0) {
            mServices[i] = record;
            return true;
        }
    }
    if (mCount == kMaxServices)
        return false;
    mServices[mCount++] = record;
    return true;
}

bool Responder::Remove(const ServiceRecord& record) {
    for (size_t i = 0; i < mCount; ++i) {
        if (strcmp(mServices[i].instance, record.instance) == 0 &&
            strcmp(mServices[i].type, record.type) == 0) {
            // Closes the gap, since the other loops expect the services at 0 to mCount - 1 without
            // holes.
            for (size_t k = i + 1; k < mCount; ++k)
                mServices[k - 1] = mServices[k];
            --mCount;
            return true;
        }
    }
    return false;
}

// Marks every record asked for, adds the ones a querier would need next, and writes both. With a
// value of which other than kAll, only subtype questions are answered. The source port decides
// between a multicast DNS peer and a legacy resolver, which gets a unicast reply in the plain DNS
// style.
size_t AnswerQuery(const char* hostName, Services services, Questions which, const uint8_t* query,
                   size_t len, uint16_t sourcePort, const Responder::Addresses& here, uint8_t* out,
                   size_t cap, bool& unicast) {
    unicast = false;
    // The length is checked before the header fields are read, and the number of services because
    // Selection has fixed arrays of kMaxServices.
    if (len < kHeaderSize || hostName[0] == '\0' || services.size() > Responder::kMaxServices)
        return 0;
    const uint16_t flags = Get16(query + 2);
    // Responses, and other opcodes than a standard query, ask nothing.
    if ((flags & 0x8000) != 0 || (flags & 0x7800) != 0)
        return 0;
    const bool legacy = sourcePort != kPort;
    unicast = legacy;
    char host[Responder::kMaxHostName + 8];
    snprintf(host, sizeof(host), "%s.local", hostName);

    Selection answers;
    size_t off = kHeaderSize;
    size_t firstQuestionEnd = 0;
    const uint16_t questions = Get16(query + 4);
    for (uint16_t q = 0; q < questions; ++q) {
        char name[256];
        off = ReadName(query, len, off, name, sizeof(name));
        // Type and class take 4 bytes after the name. One malformed question drops the whole
        // query, including questions already matched.
        if (off == 0 || off + 4 > len)
            return 0;
        const uint16_t type = Get16(query + off);
        const uint16_t klass = Get16(query + off + 2);
        off += 4;
        if (q == 0)
            firstQuestionEnd = off;
        // One question with this bit is enough to make the whole reply unicast, even if its class
        // is then skipped.
        if ((klass & kClassTopBit) != 0)
            unicast = true;
        // The top bit is a flag here and not part of the class: 0x8001 is compared as 1.
        const uint16_t cls = klass & 0x7FFF;
        if (cls != kClassIn && cls != kClassAny)
            continue;
        const bool any = type == kTypeAny;
        const bool all = which == Questions::kAll;
        if (all && (any || type == kTypeAaaa) && EqualNoCase(name, host))
            answers.addresses = true;
        // The bits are ORed in, so several questions for the same record still put it into the
        // response once.
        for (size_t i = 0; i < services.size(); ++i) {
            const ServiceRecord& r = *services[i];
            const Names n = NamesOf(r);
            if (any || type == kTypePtr) {
                if (all && EqualNoCase(name, kServicesName))
                    answers.records[i] |= kEnumPtr;
                if (all && EqualNoCase(name, n.domain))
                    answers.records[i] |= kPtr;
                for (size_t k = 0; k < r.subtypeCount; ++k) {
                    char owner[128];
                    snprintf(owner, sizeof(owner), "%s._sub.%s", r.subtypes[k], n.domain);
                    if (EqualNoCase(name, owner))
                        answers.subMask[i] |= static_cast<uint8_t>(1u << k);
                }
            }
            if (all && EqualNoCase(name, n.instance)) {
                if (any || type == kTypeSrv)
                    answers.records[i] |= kSrv;
                if (any || type == kTypeTxt)
                    answers.records[i] |= kTxt;
            }
        }
    }
    // One enumeration answer per service domain is enough.
    for (size_t i = 0; i < services.size(); ++i) {
        // The first service of a type keeps the bit: with two operational services marked, the
        // second loses it. The loop ends as soon as the bit is cleared.
        for (size_t k = 0; k < i && (answers.records[i] & kEnumPtr); ++k) {
            if ((answers.records[k] & kEnumPtr) &&
                strcmp(services[k]->type, services[i]->type) == 0)
                answers.records[i] &= static_cast<uint8_t>(~kEnumPtr);
        }
    }
    Selection additional;
    for (size_t i = 0; i < services.size(); ++i) {
        // Someone who finds an instance through a PTR needs its SRV, TXT and addresses next;
        // sending them along saves those queries. An enumeration PTR names no instance and brings
        // none.
        if ((answers.records[i] & kPtr) || answers.subMask[i] != 0) {
            additional.records[i] |= static_cast<uint8_t>(kSrv | kTxt);
            additional.addresses = true;
        }
        if (answers.records[i] & kSrv)
            additional.addresses = true;
        // Takes out what is already an answer: with PTR and SRV answered (0x05), the wanted 0x0C
        // becomes 0x08, and only TXT is added.
        additional.records[i] &= static_cast<uint8_t>(~answers.records[i]);
    }
    if (answers.addresses)
        additional.addresses = false;

    // A legacy resolver does not know the cache-flush bit, so it gets neither that bit nor the
    // normal TTL.
    Writer w(host, here, out, cap, legacy ? kLegacyTtl : kRecordTtl, !legacy);
    uint16_t echoed = 0;
    if (legacy && firstQuestionEnd != 0) {
        // A legacy querier expects its question back (and its id).
        const size_t qlen = firstQuestionEnd - kHeaderSize;
        // Only the first question is echoed, however many were asked. It lands at the same offset
        // as in the query, so a compression pointer within it still holds.
        if (kHeaderSize + qlen > cap)
            return 0;
        memcpy(out + kHeaderSize, query + kHeaderSize, qlen);
        w.Offset() += qlen;
        echoed = 1;
    }
    uint16_t answerCount = 0;
    uint16_t additionalCount = 0;
    WriteSelection(services, answers, additional, w, answerCount, additionalCount);
    // Multicast DNS responses carry id 0, but a legacy resolver matches the reply by its own id.
    return Finish(out, w, legacy ? Get16(query) : 0, echoed, answerCount, additionalCount);
}

size_t Responder::Answer(const uint8_t* query, size_t len, uint16_t sourcePort,
                         const Addresses& here, uint8_t* out, size_t cap, bool& unicast) const {
    // Holds pointers into mServices for the duration of this call, which avoids copying the
    // records.
    const ServiceRecord* services[kMaxServices];
    for (size_t i = 0; i < mCount; ++i)
        services[i] = &mServices[i];
    return AnswerQuery(mHostName, Services(services, mCount), Questions::kAll, query, len,
                       sourcePort, here, out, cap, unicast);
}

// Builds an unsolicited response for one service, in which every record has the given TTL; 0 makes
// it a goodbye. The record comes from the caller and need not be in the table, so a goodbye can
// also follow Remove.
size_t Responder::Announce(const ServiceRecord& record, const Addresses& here, uint32_t ttl,
                           uint8_t* out, size_t cap) const {
    char host[kMaxHostName + 8];
    snprintf(host, sizeof(host), "%s.local", mHostName);
    const ServiceRecord* one[] = {&record};
    Selection answers;
    answers.records[0] = static_cast<uint8_t>(kPtr | kSrv | kTxt);
    // Sets one bit per subtype: 4 subtypes give 0x0F, none gives 0.
    answers.subMask[0] = static_cast<uint8_t>((1u << record.subtypeCount) - 1);
    // A goodbye withdraws the service only: the host and its addresses stay.
    answers.addresses = ttl != 0;
    Writer w(host, here, out, cap, ttl, true);
    uint16_t answerCount = 0;
    uint16_t additionalCount = 0;
    // Everything goes out as an answer, so the additional selection is empty and its count is 0.
    WriteSelection(Services(one), answers, Selection(), w, answerCount, additionalCount);
    return Finish(out, w, 0, 0, answerCount, 0);
}

}  // namespace chip::Dnssd::Mdns
