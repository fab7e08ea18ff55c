/*
 * Puts DNS queries built byte by byte through the mDNS responder and reads the replies back into
 * records for comparison. Query makes the message, the fixture supplies two registered services, a
 * host name and two IPv6 addresses, and Parse splits the reply into answers and additional
 * records. Some tests go through the Responder object, others call AnswerQuery directly to compare
 * the full mode with the subtype-only one. A reply length of 0 means that nothing is to be sent,
 * which is the expected result for foreign or malformed input.
 */
#include "chip/dnssd/mdns_responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/dnssd/mdns_wire.h"

namespace chip::Dnssd::Mdns {
namespace {

// The raw rdata is not enough for a name, since a compressed one can only be resolved within the
// whole message. That is why target is filled in while the message is still at hand.
struct Rr {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> rdata;
    std::string target;  // PTR and SRV: the name in the data
};

struct Parsed {
    uint16_t id = 0, flags = 0;
    std::vector<std::string> questions;
    std::vector<Rr> answers, additional;
};

// An independent reading of the response, records in order.
Parsed Parse(const std::vector<uint8_t>& m) {
    Parsed p;
    // EXPECT rather than ASSERT throughout, because the ASSERT macros only work in functions that
    // return void.
    EXPECT_GE(m.size(), kHeaderSize);
    p.id = Get16(m.data());
    p.flags = Get16(m.data() + 2);
    const uint16_t qd = Get16(m.data() + 4), an = Get16(m.data() + 6), ns = Get16(m.data() + 8),
                   ar = Get16(m.data() + 10);
    // The record loop below reads answers and additional records back to back, so an authority
    // record between them would be counted in the wrong section.
    EXPECT_EQ(ns, 0);
    size_t off = kHeaderSize;
    char name[256];
    for (uint16_t i = 0; i < qd; ++i) {
        // ReadName gives the offset just after the name as it stands in the message, or 0 if the
        // name cannot be read.
        off = ReadName(m.data(), m.size(), off, name, sizeof(name));
        EXPECT_NE(off, 0u);
        p.questions.push_back(name);
        // Skips the question's type and class, two bytes each.
        off += 4;
    }
    for (uint16_t i = 0; i < an + ar; ++i) {
        Rr r;
        off = ReadName(m.data(), m.size(), off, name, sizeof(name));
        // Ten fixed bytes follow the name: type 2, class 2, TTL 4 and data length 2.
        EXPECT_TRUE(off != 0 && off + 10 <= m.size());
        r.name = name;
        r.type = Get16(m.data() + off);
        r.klass = Get16(m.data() + off + 2);
        // The TTL is big-endian and read in two halves: 0x0001 and 0x0002 give 0x00010002.
        r.ttl = uint32_t{Get16(m.data() + off + 4)} << 16 | Get16(m.data() + off + 6);
        const uint16_t len = Get16(m.data() + off + 8);
        off += 10;
        EXPECT_LE(off + len, m.size());
        r.rdata.assign(m.begin() + static_cast<long>(off),
                       m.begin() + static_cast<long>(off + len));
        if (r.type == kTypePtr || r.type == kTypeSrv) {
            // SRV data begins with priority, weight and port, two bytes each, so its target starts
            // at 6. PTR data is the name itself.
            const size_t at = off + (r.type == kTypeSrv ? 6 : 0);
            EXPECT_NE(ReadName(m.data(), m.size(), at, name, sizeof(name)), 0u);
            r.target = name;
        }
        // Moves on by the stated length and not by where the inner name ended, so a wrong length
        // shows up in the next record or in the final check.
        off += len;
        (i < an ? p.answers : p.additional).push_back(r);
    }
    // The counted records must use up the message exactly, with no stray bytes at the end.
    EXPECT_EQ(off, m.size());
    return p;
}

// Builds a message with one question. The buffer starts out zeroed, so the flags and the other
// three counts are 0, as a plain query needs. For "_matterc._udp.local" the result is 12 header
// bytes, 20 of labels, 1 closing zero and 4 for type and class, 37 in all.
std::vector<uint8_t> Query(const char* name, uint16_t type, uint16_t klass = kClassIn,
                           uint16_t id = 0) {
    std::vector<uint8_t> q(512);
    Put16(q.data(), id);
    Put16(q.data() + 4, 1);
    size_t off = kHeaderSize;
    EXPECT_TRUE(WriteLabels(q.data(), q.size(), off, name));
    // WriteLabels moves off past the labels but does not end the name, so the zero-length root
    // label is added here.
    q[off++] = 0;
    Put16(q.data() + off, type);
    Put16(q.data() + off + 2, klass);
    q.resize(off + 4);
    return q;
}

// Holds one commissionable and one operational service, so that each test can tell which of the
// two an answer came from. The records, the addresses and the responder live as long as the test.
class ResponderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        responder.SetHostName("02AABBCCDDEE");
        CommissionAdvertisingParameters c;
        // These numbers give the subtypes asked for below: 3840 is 0xF00, whose top four bits give
        // _S15, 0xFFF1 is 65521 for _V65521, and 0x0100 is 256 for _T256.
        c.longDiscriminator = 3840;
        c.vendorId = 0xFFF1;
        c.productId = 0x8000;
        c.deviceType = 0x0100;
        ASSERT_EQ(MakeCommissionableRecord(c, 0x0123456789ABCDEFull, commissionable),
                  CHIP_NO_ERROR);
        OperationalAdvertisingParameters o;
        o.compressedFabricId = 0x87E1B004E235A130ull;
        o.nodeId = 0x99;
        ASSERT_EQ(MakeOperationalRecord(o, operational), CHIP_NO_ERROR);
        ASSERT_TRUE(responder.Put(commissionable));
        ASSERT_TRUE(responder.Put(operational));
        memset(addrs, 0, sizeof(addrs));
        // The two addresses are fe80::1, link-local, and fd00::2, unique local. They differ so
        // that their order in a reply can be checked.
        addrs[0][0] = 0xFE;
        addrs[0][1] = 0x80;
        addrs[0][15] = 1;
        addrs[1][0] = 0xFD;
        addrs[1][15] = 2;
        // Only a pointer is stored, so addrs has to stay in place while here is used.
        here.v6 = addrs;
        here.count = 2;
    }
    // For queries that must get a reply. The buffer is cut to the returned length before parsing,
    // because Parse insists that the last record ends the message.
    Parsed Ask(const std::vector<uint8_t>& q, uint16_t port, bool& unicast) {
        std::vector<uint8_t> out(Responder::kMaxMessage);
        const size_t n =
            responder.Answer(q.data(), q.size(), port, here, out.data(), out.size(), unicast);
        EXPECT_NE(n, 0u);
        out.resize(n);
        return Parse(out);
    }
    // For queries where only the length matters, above all those that should give 0; the reply is
    // not parsed.
    size_t AnswerLength(const std::vector<uint8_t>& q, uint16_t port = kPort) {
        uint8_t out[Responder::kMaxMessage];
        bool unicast;
        return responder.Answer(q.data(), q.size(), port, here, out, sizeof(out), unicast);
    }

    Responder responder;
    ServiceRecord commissionable, operational;
    uint8_t addrs[2][16];
    Responder::Addresses here;
};

TEST_F(ResponderTest, ASubtypeQueryIsAnsweredWithTheInstanceAndItsRecordsAsAdditionals) {
    // Starts as true so that the check for false proves Answer has set it. Other tests start from
    // the opposite value for the same reason.
    bool unicast = true;
    const Parsed p = Ask(Query("_L3840._sub._matterc._udp.local", kTypePtr), kPort, unicast);
    EXPECT_FALSE(unicast);
    EXPECT_EQ(p.flags, kFlagsResponse);
    ASSERT_EQ(p.answers.size(), 1u);
    // Asked as _L3840 but read back in lower case; DNS names match without regard to case.
    EXPECT_EQ(p.answers[0].name, "_l3840._sub._matterc._udp.local");
    EXPECT_EQ(p.answers[0].target, "0123456789abcdef._matterc._udp.local");
    // Several hosts may share a PTR name, so it goes out without the cache-flush bit. The SRV
    // record below belongs to one host alone and carries it.
    EXPECT_EQ(p.answers[0].klass, kClassIn);
    EXPECT_EQ(p.answers[0].ttl, kRecordTtl);
    ASSERT_EQ(p.additional.size(), 4u);  // SRV, TXT and both addresses
    EXPECT_EQ(p.additional[0].type, kTypeSrv);
    EXPECT_EQ(p.additional[0].target, "02aabbccddee.local");
    // The port follows priority and weight, hence offset 4.
    EXPECT_EQ(Get16(p.additional[0].rdata.data() + 4), kMatterPort);
    EXPECT_EQ(p.additional[0].klass, kClassIn | kClassTopBit);
    EXPECT_EQ(p.additional[1].type, kTypeTxt);
    const std::string txt(p.additional[1].rdata.begin(), p.additional[1].rdata.end());
    EXPECT_NE(txt.find("D=3840"), std::string::npos);
    EXPECT_EQ(p.additional[2].type, kTypeAaaa);
    EXPECT_EQ(p.additional[2].rdata, std::vector<uint8_t>(addrs[0], addrs[0] + 16));
    EXPECT_EQ(p.additional[3].rdata, std::vector<uint8_t>(addrs[1], addrs[1] + 16));
}

// Every PTR answer, for the service type and for each subtype, brings what a querier needs to
// reach the instance without asking again: its SRV, its TXT and the host's addresses. Both ways
// of answering are checked: the whole responder, and the subtype-only one that lwIP's own
// responder is paired with.
TEST_F(ResponderTest, EveryPtrAnswerCarriesTheInstancesSrvTxtAndAddresses) {
    const std::string c = "0123456789abcdef._matterc._udp.local";
    const std::string o = "87e1b004e235a130-0000000000000099._matter._tcp.local";
    struct Case {
        const char* question;
        std::string instance;
        const char* txt;
        bool subtype;
    };
    const Case cases[] = {
        {"_matterc._udp.local", c, "D=3840", false},
        {"_L3840._sub._matterc._udp.local", c, "D=3840", true},
        {"_S15._sub._matterc._udp.local", c, "D=3840", true},
        {"_V65521._sub._matterc._udp.local", c, "D=3840", true},
        {"_CM._sub._matterc._udp.local", c, "D=3840", true},
        {"_T256._sub._matterc._udp.local", c, "D=3840", true},
        {"_matter._tcp.local", o, "", false},
        {"_I87E1B004E235A130._sub._matter._tcp.local", o, "", true},
    };
    // The records are passed to AnswerQuery directly, so that both modes are tried on the same
    // services.
    const ServiceRecord* services[] = {&commissionable, &operational};
    for (const Questions which : {Questions::kAll, Questions::kSubtypesOnly}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.question) +
                         (which == Questions::kAll ? " (all)" : " (subtypes only)"));
            const std::vector<uint8_t> q = Query(k.question, kTypePtr);
            std::vector<uint8_t> out(Responder::kMaxMessage);
            bool unicast = true;
            const size_t n = AnswerQuery(responder.HostName(), services, which, q.data(), q.size(),
                                         kPort, here, out.data(), out.size(), unicast);
            if (which == Questions::kSubtypesOnly && !k.subtype) {
                EXPECT_EQ(n, 0u);  // the platform's responder answers it
                continue;
            }
            ASSERT_NE(n, 0u);
            EXPECT_FALSE(unicast);
            out.resize(n);
            const Parsed p = Parse(out);
            ASSERT_EQ(p.answers.size(), 1u);
            EXPECT_EQ(p.answers[0].type, kTypePtr);
            EXPECT_TRUE(EqualNoCase(p.answers[0].name.c_str(), k.question));
            EXPECT_EQ(p.answers[0].target, k.instance);
            ASSERT_EQ(p.additional.size(), 4u);
            EXPECT_EQ(p.additional[0].type, kTypeSrv);
            EXPECT_EQ(p.additional[0].name, k.instance);
            EXPECT_EQ(p.additional[0].target, "02aabbccddee.local");
            EXPECT_EQ(Get16(p.additional[0].rdata.data() + 4), kMatterPort);
            EXPECT_EQ(p.additional[1].type, kTypeTxt);
            EXPECT_EQ(p.additional[1].name, k.instance);
            const std::string txt(p.additional[1].rdata.begin(), p.additional[1].rdata.end());
            EXPECT_NE(txt.find(k.txt), std::string::npos);
            for (size_t a = 0; a < 2; ++a) {
                EXPECT_EQ(p.additional[2 + a].type, kTypeAaaa);
                EXPECT_EQ(p.additional[2 + a].name, "02aabbccddee.local");
                EXPECT_EQ(p.additional[2 + a].rdata, std::vector<uint8_t>(addrs[a], addrs[a] + 16));
            }
        }
    }
}

// The full responder does answer these three questions, as the test after this one shows. Here the
// length must be 0, or the querier would hear from two responders on the same host.
TEST_F(ResponderTest, ASubtypeOnlyResponderLeavesEveryOtherQuestionToThePlatform) {
    const ServiceRecord* services[] = {&commissionable, &operational};
    for (const auto& [name, type] : {std::pair{"_services._dns-sd._udp.local", kTypePtr},
                                     std::pair{"0123456789ABCDEF._matterc._udp.local", kTypeAny},
                                     std::pair{"02aabbccddee.local", kTypeAaaa}}) {
        const std::vector<uint8_t> q = Query(name, type);
        uint8_t out[Responder::kMaxMessage];
        bool unicast;
        EXPECT_EQ(AnswerQuery(responder.HostName(), services, Questions::kSubtypesOnly, q.data(),
                              q.size(), kPort, here, out, sizeof(out), unicast),
                  0u)
            << name;
    }
}

TEST_F(ResponderTest, EachKindOfQuestionGetsItsRecords) {
    struct Case {
        const char* name;
        uint16_t type;
        std::vector<uint16_t> answerTypes;
    };
    // Only the answer section is compared. The service enumeration gives one PTR for each of the
    // two service types, an ANY question on an instance gives SRV and TXT, and the host name gives
    // one AAAA for each address.
    const Case cases[] = {
        {"_matterc._udp.local", kTypePtr, {kTypePtr}},
        {"_matter._tcp.local", kTypePtr, {kTypePtr}},
        {"_I87E1B004E235A130._sub._matter._tcp.local", kTypePtr, {kTypePtr}},
        {"87E1B004E235A130-0000000000000099._matter._tcp.local", kTypeSrv, {kTypeSrv}},
        {"0123456789ABCDEF._matterc._udp.local", kTypeTxt, {kTypeTxt}},
        {"0123456789ABCDEF._matterc._udp.local", kTypeAny, {kTypeSrv, kTypeTxt}},
        {"02aabbccddee.local", kTypeAaaa, {kTypeAaaa, kTypeAaaa}},
        {"_services._dns-sd._udp.local", kTypePtr, {kTypePtr, kTypePtr}},
    };
    for (const Case& c : cases) {
        bool unicast;
        const Parsed p = Ask(Query(c.name, c.type), kPort, unicast);
        std::vector<uint16_t> types;
        for (const Rr& r : p.answers)
            types.push_back(r.type);
        EXPECT_EQ(types, c.answerTypes) << c.name;
    }
}

TEST_F(ResponderTest, QuestionsThatAreNotOursOrNotQueriesGetNoAnswer) {
    EXPECT_EQ(AnswerLength(Query("_airplay._tcp.local", kTypePtr)), 0u);
    // A well-formed subtype, but the registered discriminator is 3840.
    EXPECT_EQ(AnswerLength(Query("_L1._sub._matterc._udp.local", kTypePtr)), 0u);
    // The host name is ours, yet there are only IPv6 addresses to give.
    EXPECT_EQ(AnswerLength(Query("02aabbccddee.local", kTypeA)), 0u);
    std::vector<uint8_t> response = Query("_matterc._udp.local", kTypePtr);
    // With the response flag set the message is no longer a query. Replying to responses would let
    // two responders keep each other busy.
    Put16(response.data() + 2, kFlagsResponse);
    EXPECT_EQ(AnswerLength(response), 0u);
    std::vector<uint8_t> truncated = Query("_matterc._udp.local", kTypePtr);
    // Cuts into the last four bytes: the name stays whole, but only one byte of the type is left.
    truncated.resize(truncated.size() - 3);
    EXPECT_EQ(AnswerLength(truncated), 0u);
    std::vector<uint8_t> loop = Query("_matterc._udp.local", kTypePtr);
    // 0xC0 marks a compression pointer and the next byte is its target, offset 12, where this same
    // pointer begins. Following it without a limit would never end.
    loop[kHeaderSize] = 0xC0;  // a name that points at itself
    loop[kHeaderSize + 1] = kHeaderSize;
    EXPECT_EQ(AnswerLength(loop), 0u);
}

TEST_F(ResponderTest, LegacyAndUnicastQuestionsAreAnsweredToTheQuerier) {
    bool unicast = false;
    const Parsed legacy =
        Ask(Query("_matterc._udp.local", kTypePtr, kClassIn, 0x4242), 40000, unicast);
    EXPECT_TRUE(unicast);
    EXPECT_EQ(legacy.id, 0x4242);
    EXPECT_EQ(legacy.questions, std::vector<std::string>{"_matterc._udp.local"});
    EXPECT_EQ(legacy.answers[0].ttl, kLegacyTtl);
    EXPECT_EQ(legacy.additional[0].klass, kClassIn);  // no cache flush outside mDNS
    // Reset, so that the result of the first query cannot satisfy the second check.
    unicast = false;
    const Parsed qu =
        Ask(Query("_matterc._udp.local", kTypePtr, kClassIn | kClassTopBit), kPort, unicast);
    EXPECT_TRUE(unicast);
    EXPECT_EQ(qu.id, 0);
}

// A TTL of 0 tells listeners to drop the records. The addresses are left out because the host
// still offers its other service.
TEST_F(ResponderTest, AGoodbyeWithdrawsEveryNameOfTheServiceAndKeepsTheHost) {
    uint8_t out[Responder::kMaxMessage];
    const size_t n = responder.Announce(commissionable, here, 0, out, sizeof(out));
    const Parsed p = Parse(std::vector<uint8_t>(out, out + n));
    size_t ptrs = 0;
    for (const Rr& r : p.answers) {
        EXPECT_EQ(r.ttl, 0u) << r.name;
        EXPECT_NE(r.type, kTypeAaaa);
        ptrs += r.type == kTypePtr;
    }
    // One PTR for the service type and one for each subtype; with the five subtypes here that
    // makes six.
    EXPECT_EQ(ptrs, 1 + commissionable.subtypeCount);
    const size_t m = responder.Announce(commissionable, here, kRecordTtl, out, sizeof(out));
    const Parsed announce = Parse(std::vector<uint8_t>(out, out + m));
    EXPECT_EQ(announce.answers.size(), p.answers.size() + 2);  // and the two addresses
}

TEST_F(ResponderTest, AReplacedServiceKeepsItsPlaceAndARemovedOneIsNoLongerAnswered) {
    // Same instance name with another port, so Put replaces the entry and the count stays at two.
    ServiceRecord changed = commissionable;
    changed.port = 5541;
    ASSERT_TRUE(responder.Put(changed));
    EXPECT_EQ(responder.ServiceCount(), 2u);
    bool unicast;
    const Parsed p = Ask(Query("0123456789ABCDEF._matterc._udp.local", kTypeSrv), kPort, unicast);
    EXPECT_EQ(Get16(p.answers[0].rdata.data() + 4), 5541);
    ASSERT_TRUE(responder.Remove(changed));
    // The only commissionable instance is gone, so its service type gets no reply either.
    EXPECT_EQ(AnswerLength(Query("_matterc._udp.local", kTypePtr)), 0u);
    EXPECT_FALSE(responder.Remove(changed));
}

}  // namespace
}  // namespace chip::Dnssd::Mdns
