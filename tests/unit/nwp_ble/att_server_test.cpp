// The ATT server against hand-made PDUs of a small database: what a central sends, what the
// Bluetooth Core standard requires back.
#include "att_server.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk_nwp::ble {
namespace {

using namespace att;
using Bytes = std::vector<uint8_t>;

// The UART-style service as published (6e400001-b5a3-f393-e0a9-e50e24dcca9e) in air order.
constexpr uint8_t kUartService[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                      0x93, 0xf3, 0xa3, 0xb5, 0x01, 0x00, 0x40, 0x6e};
// Differs from the service UUID in octet 12 alone. In air order the least significant octet comes
// first, so 0x02, 0x00 there is the 0002 of 6e400002.
constexpr uint8_t kUartRx[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                 0x93, 0xf3, 0xa3, 0xb5, 0x02, 0x00, 0x40, 0x6e};
constexpr uint8_t kUartTx[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                 0x93, 0xf3, 0xa3, 0xb5, 0x03, 0x00, 0x40, 0x6e};

// Plays the owner of the attributes: it logs each callback and returns a preset answer. Writes are
// accepted at once by default, while reads are left pending, to be finished by the test through
// complete_read(). Tests change answer and read_answer between requests to steer the server.
struct Recorder : AttDelegate {
    std::vector<Bytes> writes;
    std::vector<uint16_t> cccds;
    struct Read {
        uint16_t handle;
        uint16_t offset;
        bool blob;
    };
    std::vector<Read> reads;
    int confirms = 0;
    uint8_t answer = kOk;
    uint8_t read_answer = AttDelegate::kPending;
    uint8_t on_read(uint16_t handle, uint16_t offset, bool blob) override {
        reads.push_back({handle, offset, blob});
        return read_answer;
    }
    // The octets are copied into the log, so it does not depend on the caller's buffer after the
    // callback. A write of length zero is logged as an empty entry.
    uint8_t on_write(uint16_t, const uint8_t* data, size_t length, bool) override {
        writes.emplace_back(data, data + length);
        return answer;
    }
    void on_cccd(uint16_t, uint16_t value) override { cccds.push_back(value); }
    void on_confirm() override { ++confirms; }
};

// Builds a database of three services and runs one server on it. A characteristic takes two
// handles: its declaration at the one given and its value at the next, so the values sit at
// 0x0003, 0x0012, 0x0022 and 0x0024. The CCCDs at 0x0013 and 0x0025 belong to the value just
// before them. Each test starts with an unencrypted link and the default MTU.
class AttServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db.add_service(0x0001, Uuid::from16(0x1800)));
        ASSERT_TRUE(db.add_characteristic(0x0002, Uuid::from16(0x2A00), kPropRead, kPermRead, 32,
                                          {'P', 'a', 'd'}));
        ASSERT_TRUE(db.add_service(0x0010, Uuid::from16(0x180F)));
        ASSERT_TRUE(db.add_characteristic(0x0011, Uuid::from16(0x2A19), kPropRead | kPropNotify,
                                          kPermRead | kPermEncrypted, 1, {100}));
        ASSERT_TRUE(db.add_cccd(0x0013));
        ASSERT_TRUE(db.add_service(0x0020, Uuid::from128(kUartService)));
        ASSERT_TRUE(db.add_characteristic(0x0021, Uuid::from128(kUartRx),
                                          kPropWrite | kPropWriteWithoutResponse,
                                          kPermWrite | kPermEncrypted, 240));
        ASSERT_TRUE(db.add_characteristic(0x0023, Uuid::from128(kUartTx),
                                          kPropNotify | kPropIndicate, kPermRead | kPermEncrypted,
                                          240));
        ASSERT_TRUE(db.add_cccd(0x0025));
    }
    // Hands one request to the server and returns its reply. An empty result means that nothing is
    // sent back, either because the PDU needs no answer or because the answer is still pending.
    Bytes Send(const Bytes& pdu) { return server.handle(pdu.data(), pdu.size()); }

    GattDatabase db;
    Recorder rec;
    // Declared last because it is built from db and rec, and members are constructed in the order
    // of their declaration.
    AttServer server{db, rec};
};

// The entries of one response must have equal length. The two services with 16-bit UUIDs take 6
// octets each and share a response, while the 128-bit one needs 20 and has to be asked for
// separately. A service ends just before the next one starts, so the first ends at 0x000F.
TEST_F(AttServerTest, ServiceDiscoveryFindsEveryServiceWithItsEndAndTheUartServiceByItsUuid) {
    EXPECT_EQ(Send({kReadByGroupTypeReq, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}),
              (Bytes{kReadByGroupTypeRsp, 6, 0x01, 0x00, 0x0F, 0x00, 0x00, 0x18, 0x10, 0x00, 0x1F,
                     0x00, 0x0F, 0x18}));
    Bytes next = Send({kReadByGroupTypeReq, 0x20, 0x00, 0xFF, 0xFF, 0x00, 0x28});
    // Two octets of header, then one entry: start handle, end handle and a UUID of 16 octets.
    ASSERT_EQ(next.size(), 2u + 20u);
    EXPECT_EQ(next[1], 20);
    // The end handle follows the header and the start handle, hence offset 4. The last service
    // reaches to 0xFFFF although its last attribute is at 0x0025.
    EXPECT_EQ(get16(next.data() + 4), 0xFFFF);
    // No service starts at or after 0x0026. This error is how a client learns that discovery is
    // complete.
    EXPECT_EQ(Send({kReadByGroupTypeReq, 0x26, 0x00, 0xFF, 0xFF, 0x00, 0x28}),
              error_response(kReadByGroupTypeReq, 0x0026, kAttributeNotFound));
    Bytes find = {kFindByTypeValueReq, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28};
    find.insert(find.end(), kUartService, kUartService + 16);
    EXPECT_EQ(Send(find), (Bytes{kFindByTypeValueRsp, 0x20, 0x00, 0xFF, 0xFF}));
    // Grouping by anything but a service type is refused.
    EXPECT_EQ(Send({kReadByGroupTypeReq, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}),
              error_response(kReadByGroupTypeReq, 0x0001, kUnsupportedGroupType));
}

// A declaration holds one octet of properties, a value handle of two and a UUID of 2 or 16, which
// makes 5 or 19. The link is never encrypted here, so declarations can be read even where the
// value itself needs encryption.
TEST_F(AttServerTest, CharacteristicDeclarationsAreFiveOrNineteenOctetsAndReadWithoutEncryption) {
    EXPECT_EQ(
        Send({kReadByTypeReq, 0x10, 0x00, 0x1F, 0x00, 0x03, 0x28}),
        (Bytes{kReadByTypeRsp, 7, 0x11, 0x00, kPropRead | kPropNotify, 0x12, 0x00, 0x19, 0x2A}));
    const Bytes uart = Send({kReadByTypeReq, 0x20, 0x00, 0xFF, 0xFF, 0x03, 0x28});
    ASSERT_GE(uart.size(), 2u);
    // The entry length also counts the attribute handle in front of the declaration, which makes
    // 21.
    EXPECT_EQ(uart[1], 2 + 19);
    // Format 1 stands for 16-bit UUIDs: the battery level 0x2A19 at handle 0x12 and its CCCD
    // 0x2902 at 0x13.
    EXPECT_EQ(Send({kFindInformationReq, 0x12, 0x00, 0x13, 0x00}),
              (Bytes{kFindInformationRsp, 1, 0x12, 0x00, 0x19, 0x2A, 0x13, 0x00, 0x02, 0x29}));
}

// The response always states the server's own MTU, whatever the client offers. The value in use is
// the smaller of the two but at least the default: an offer of 100 gives 100, and an offer of 10
// gives kDefaultMtu. One server takes all three offers in turn, so each exchange replaces the
// value before it.
TEST_F(AttServerTest, MtuIsTheSmallerOfBothAndNeverBelowTheDefault) {
    struct Case {
        uint16_t client;
        uint16_t mtu;
    };
    for (const Case c : {Case{517, kServerMtu}, Case{100, 100}, Case{10, kDefaultMtu}}) {
        EXPECT_EQ(Send({kExchangeMtuReq, static_cast<uint8_t>(c.client),
                        static_cast<uint8_t>(c.client >> 8)}),
                  (Bytes{kExchangeMtuRsp, kServerMtu & 0xFF, kServerMtu >> 8}));
        EXPECT_EQ(server.mtu(), c.mtu) << c.client;
    }
}

TEST_F(AttServerTest, EveryRequestGetsItsAnswerOrTheRightError) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes response;
    };
    // All cases run on one unencrypted server at the default MTU of 23, so 24 octets are already
    // too long. A blob read at offset 3, the length of "Pad", returns an empty value, while offset
    // 4 is an error. Bit 0x40 of an opcode marks a command: 0x7F has it and is dropped in silence,
    // 0x20 does not and gets an error. When the PDU is too short to hold a handle, the error
    // carries handle 0.
    const Case cases[] = {
        {"read, unknown handle",
         {kReadReq, 0x50, 0x00},
         error_response(kReadReq, 0x50, kInvalidHandle)},
        {"read, write-only value",
         {kReadReq, 0x22, 0x00},
         error_response(kReadReq, 0x22, kReadNotPermitted)},
        {"read, needs encryption",
         {kReadReq, 0x12, 0x00},
         error_response(kReadReq, 0x12, kInsufficientEncryption)},
        {"read, open value", {kReadReq, 0x03, 0x00}, {kReadRsp, 'P', 'a', 'd'}},
        {"blob past the end",
         {kReadBlobReq, 0x03, 0x00, 0x04, 0x00},
         error_response(kReadBlobReq, 0x03, kInvalidOffset)},
        {"blob at the end", {kReadBlobReq, 0x03, 0x00, 0x03, 0x00}, {kReadBlobRsp}},
        {"write, read-only",
         {kWriteReq, 0x03, 0x00, 'x'},
         error_response(kWriteReq, 0x03, kWriteNotPermitted)},
        {"write, unknown handle",
         {kWriteReq, 0x99, 0x00, 'x'},
         error_response(kWriteReq, 0x99, kInvalidHandle)},
        {"write, a declaration",
         {kWriteReq, 0x02, 0x00, 'x'},
         error_response(kWriteReq, 0x02, kWriteNotPermitted)},
        {"CCCD without encryption",
         {kWriteReq, 0x13, 0x00, 0x01, 0x00},
         error_response(kWriteReq, 0x13, kInsufficientEncryption)},
        {"truncated read", {kReadReq, 0x03}, error_response(kReadReq, 0, kInvalidPdu)},
        {"reversed range",
         {kFindInformationReq, 0x05, 0x00, 0x01, 0x00},
         error_response(kFindInformationReq, 0x05, kInvalidHandle)},
        {"zero start",
         {kReadByTypeReq, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         error_response(kReadByTypeReq, 0x00, kInvalidHandle)},
        {"unknown request", {0x20, 0x01}, error_response(0x20, 0, kRequestNotSupported)},
        {"a response sent to the server",
         {kReadRsp, 1},
         error_response(kReadRsp, 0, kRequestNotSupported)},
        {"longer than ATT_MTU", Bytes(24, kPrepareWriteReq),
         error_response(kPrepareWriteReq, 0, kInvalidPdu)},
        {"unknown command", {0x7F, 0x01}, {}},
        {"signed write (not supported, a command)", {kSignedWriteCmd, 0x22, 0x00, 1}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.request), c.response) << c.what;
    // Every write in the table was turned down by the server itself, before the delegate was
    // asked.
    EXPECT_TRUE(rec.writes.empty());
}

TEST_F(AttServerTest, WritesNeedEncryptionAndAreConfirmedNowLaterOrRefused) {
    server.set_encrypted(true);
    // CCCDs are the server's own: two octets, confirmed at once.
    EXPECT_EQ(Send({kWriteReq, 0x13, 0x00, 0x01}),
              error_response(kWriteReq, 0x13, kInvalidAttributeValueLength));
    // Value 1 turns notifications on. The response comes at once, and the delegate hears of the
    // change through on_cccd() rather than on_write().
    EXPECT_EQ(Send({kWriteReq, 0x13, 0x00, 0x01, 0x00}), Bytes{kWriteRsp});
    EXPECT_EQ(rec.cccds, std::vector<uint16_t>{1});
    // A zero-length write is legal; the other side answers it later.
    rec.answer = AttDelegate::kPending;
    // While the delegate's answer is pending the server sends nothing. The Write Response is
    // produced later by complete_write().
    EXPECT_EQ(Send({kWriteReq, 0x22, 0x00}), Bytes{});
    EXPECT_TRUE(server.write_pending());
    EXPECT_EQ(rec.writes.back(), Bytes{});
    EXPECT_EQ(server.complete_write(kOk), Bytes{kWriteRsp});
    EXPECT_EQ(server.complete_write(kOk), Bytes{});  // a late second answer finds nothing
    // A refusal answers with the error at once.
    rec.answer = kWriteNotPermitted;
    EXPECT_EQ(Send({kWriteReq, 0x22, 0x00, 'a'}),
              error_response(kWriteReq, 0x22, kWriteNotPermitted));
    // Longer than the characteristic holds: only prepared writes can get there.
    Send({kExchangeMtuReq, 243, 0});
    // The two parts hold 200 and 41 octets, 241 in all, one more than the 240 the characteristic
    // takes. The larger MTU is needed first because the first PDU alone is 205 octets long.
    Bytes first = {kPrepareWriteReq, 0x22, 0x00, 0x00, 0x00};
    first.resize(5 + 200, 'y');
    Bytes second = {kPrepareWriteReq, 0x22, 0x00, 200, 0x00};
    second.resize(5 + 41, 'z');
    Send(first);
    Send(second);
    // The length is judged when the parts are joined, not when they are queued. The recorder would
    // still answer kWriteNotPermitted here, so the length error shows that the server checks
    // before asking it.
    EXPECT_EQ(Send({kExecuteWriteReq, 0x01}),
              error_response(kExecuteWriteReq, 0x22, kInvalidAttributeValueLength));
}

// A write command has no response, not even an error, so a refused one can be told from an
// accepted one only by what the delegate recorded.
TEST_F(AttServerTest, WriteCommandsAreNeverAnsweredAndIgnoredWhereNotAllowed) {
    server.set_encrypted(true);
    EXPECT_EQ(Send({kWriteCmd, 0x22, 0x00, 'a', 'b'}), Bytes{});
    EXPECT_EQ(Send({kWriteCmd, 0x24, 0x00, 'c'}), Bytes{});  // notify-only value
    EXPECT_EQ(Send({kWriteCmd, 0x03, 0x00, 'd'}), Bytes{});  // read-only value
    // Of the three commands, just the one to the writable value at 0x22 was delivered.
    EXPECT_EQ(rec.writes, std::vector<Bytes>{(Bytes{'a', 'b'})});
}

TEST_F(AttServerTest, PreparedWritesJoinIntoOneValueOnExecute) {
    server.set_encrypted(true);
    // Each prepared part is echoed with its handle, offset and data, so the client can compare
    // what was queued.
    EXPECT_EQ(Send({kPrepareWriteReq, 0x22, 0x00, 0x00, 0x00, 'a', 'b'}),
              (Bytes{kPrepareWriteRsp, 0x22, 0x00, 0x00, 0x00, 'a', 'b'}));
    // Offset 2 continues right after the two octets already queued. The delegate later sees a
    // single write of "abc", not two.
    EXPECT_EQ(Send({kPrepareWriteReq, 0x22, 0x00, 0x02, 0x00, 'c'}),
              (Bytes{kPrepareWriteRsp, 0x22, 0x00, 0x02, 0x00, 'c'}));
    EXPECT_EQ(Send({kExecuteWriteReq, 0x01}), Bytes{kExecuteWriteRsp});
    EXPECT_EQ(rec.writes, std::vector<Bytes>{(Bytes{'a', 'b', 'c'})});
    // Cancelled: nothing written.
    Send({kPrepareWriteReq, 0x22, 0x00, 0x00, 0x00, 'x'});
    // Flag 0 throws the queue away and is still answered as a success.
    EXPECT_EQ(Send({kExecuteWriteReq, 0x00}), Bytes{kExecuteWriteRsp});
    EXPECT_EQ(rec.writes.size(), 1u);
    // A gap between the parts.
    Send({kPrepareWriteReq, 0x22, 0x00, 0x05, 0x00, 'x'});
    // The part starts at offset 5 with nothing before it. It was queued all the same, and the gap
    // is found on execute, where nothing is written.
    EXPECT_EQ(Send({kExecuteWriteReq, 0x01}),
              error_response(kExecuteWriteReq, 0x22, kInvalidOffset));
    EXPECT_EQ(rec.writes.size(), 1u);
}

TEST_F(AttServerTest, NotificationsFollowTheCccdAndAreCutToTheMtu) {
    server.set_encrypted(true);
    const Bytes value(600, 0x5A);
    Bytes pdu;
    // Refused because the CCCD is still 0: the client has not asked for notifications.
    EXPECT_FALSE(server.notification(0x0024, value.data(), value.size(), pdu));
    Send({kExchangeMtuReq, 240, 0});
    Send({kWriteReq, 0x25, 0x00, 0x01, 0x00});
    ASSERT_TRUE(server.notification(0x0024, value.data(), value.size(), pdu));
    // Opcode and handle take 3 of the 240 octets, so 237 of the 600 octets in the value are sent.
    EXPECT_EQ(pdu.size(), 3u + 237u);
    EXPECT_EQ(pdu[0], kHandleValueNtf);
    // Indications are off in this CCCD; the battery level allows no indication at all.
    EXPECT_FALSE(server.indication(0x0024, value.data(), 1, pdu));
    // This characteristic was added with read and notify alone, so no CCCD value could make an
    // indication possible.
    EXPECT_FALSE(server.indication(0x0012, value.data(), 1, pdu));
}

TEST_F(AttServerTest, OneIndicationIsOutstandingAndAStaleConfirmationSatisfiesNothing) {
    server.set_encrypted(true);
    // Bit 1 of the CCCD, value 2, turns indications on.
    Send({kWriteReq, 0x25, 0x00, 0x02, 0x00});
    const uint8_t v = 7;
    Bytes pdu;
    // No indication has been sent yet, so the confirmation matches nothing and the delegate is not
    // told.
    EXPECT_EQ(Send({kHandleValueCfm}), Bytes{});  // stale
    EXPECT_EQ(rec.confirms, 0);
    ASSERT_TRUE(server.indication(0x0024, &v, 1, pdu));
    EXPECT_EQ(pdu, (Bytes{kHandleValueInd, 0x24, 0x00, 7}));
    // Refused until the first indication is confirmed. The caller has to try again after
    // on_confirm(), as the last step of this test does.
    EXPECT_FALSE(server.indication(0x0024, &v, 1, pdu));
    Send({kHandleValueCfm});
    EXPECT_EQ(rec.confirms, 1);
    // The first confirmation has used up the outstanding indication, so a repeated one is ignored
    // and the count stays at 1.
    Send({kHandleValueCfm});
    EXPECT_EQ(rec.confirms, 1);
    EXPECT_TRUE(server.indication(0x0024, &v, 1, pdu));
}

// Follows one deferred value and its CCCD through pending, completed and refused requests. The
// server keeps a single pending request: it is ended by complete_read() or complete_write(), or
// dropped by reset().
TEST_F(AttServerTest, DeferredAttributesAreReadAndWrittenThroughTheOwnerWhoAnswersLater) {
    server.set_encrypted(true);
    // find() gives access to the attribute inside the database that the server uses, so the flag
    // takes effect for the requests that follow.
    db.find(0x0012)->deferred = true;
    db.find(0x0013)->deferred = true;
    Send({kExchangeMtuReq, 240, 0});
    // A read waits for the owner; its value is cut to ATT_MTU - 1 and the stored one is not used.
    EXPECT_EQ(Send({kReadReq, 0x12, 0x00}), Bytes{});
    ASSERT_EQ(rec.reads.size(), 1u);
    EXPECT_EQ(rec.reads[0].handle, 0x12);
    EXPECT_FALSE(rec.reads[0].blob);
    // A second request while one is pending is refused, not queued.
    EXPECT_EQ(Send({kWriteReq, 0x13, 0x00, 0x01, 0x00}),
              error_response(kWriteReq, 0x13, kUnlikelyError));
    const Bytes value(300, 0x42);
    Bytes expected = {kReadRsp};
    // With an MTU of 240 the opcode leaves room for 239 of the 300 octets.
    expected.insert(expected.end(), 239, 0x42);
    EXPECT_EQ(server.complete_read(kOk, value.data(), value.size()), expected);
    EXPECT_EQ(server.complete_read(kOk, value.data(), 1), Bytes{});  // nothing pending
    // A blob read carries its offset; the owner's refusal becomes the Error Response.
    EXPECT_EQ(Send({kReadBlobReq, 0x12, 0x00, 0x05, 0x00}), Bytes{});
    EXPECT_EQ(rec.reads.back().offset, 5);
    EXPECT_TRUE(rec.reads.back().blob);
    // The error names the opcode and handle of the request that was waiting. The server has to
    // remember both, as complete_read() is not given them.
    EXPECT_EQ(server.complete_read(kInvalidOffset, nullptr, 0),
              error_response(kReadBlobReq, 0x12, kInvalidOffset));
    rec.read_answer = kReadNotPermitted;
    EXPECT_EQ(Send({kReadReq, 0x12, 0x00}), error_response(kReadReq, 0x12, kReadNotPermitted));
    // The owner may leave a read to the stored value.
    rec.read_answer = kOk;
    // 100 is the value stored when the database was built.
    EXPECT_EQ(Send({kReadReq, 0x12, 0x00}), (Bytes{kReadRsp, 100}));
    // A deferred CCCD is the owner's too: it takes effect when the owner confirms it.
    rec.answer = AttDelegate::kPending;
    // Unlike a CCCD the server owns, this write goes to on_write() first. Until the owner
    // confirms, on_cccd() stays silent and notifications remain off.
    EXPECT_EQ(Send({kWriteReq, 0x13, 0x00, 0x01, 0x00}), Bytes{});
    EXPECT_TRUE(rec.cccds.empty());
    Bytes pdu;
    EXPECT_FALSE(server.notification(0x0012, value.data(), 1, pdu));
    // Confirming the write does three things: it returns the response, reports the new value
    // through on_cccd() and lets notifications through.
    EXPECT_EQ(server.complete_write(kOk), Bytes{kWriteRsp});
    EXPECT_EQ(rec.cccds, std::vector<uint16_t>{1});
    EXPECT_TRUE(server.notification(0x0012, value.data(), 1, pdu));
    // The link's end drops a pending read.
    rec.read_answer = AttDelegate::kPending;
    Send({kReadReq, 0x12, 0x00});
    server.reset();
    // With the read dropped, an answer the owner gives afterwards has no request left to match.
    EXPECT_FALSE(server.read_pending());
}

}  // namespace
}  // namespace vesk_nwp::ble
