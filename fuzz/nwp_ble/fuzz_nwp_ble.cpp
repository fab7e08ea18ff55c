// The BLE host's ATT server and security manager fed what a hostile central may send. The
// input is a mode byte, then PDUs, each behind a length byte. Checked: every ATT request gets
// exactly one answer (its response or an Error Response for that request), never longer than
// ATT_MTU; commands and confirmations get none; the security manager sends nothing after it
// failed but its answer to a new Pairing Request. A fourth mode feeds the whole host HCI events and
// ACL packets as a controller (and the central behind it) may send them, with an owner that answers
// writes, reads, pairing and LTK requests later or at once. Checked: a reported connection always
// has its link state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "att_server.h"
#include "ble_host.h"
#include "fuzz_expect.h"
#include "smp.h"

using namespace vesk_nwp::ble;

namespace {

struct Delegate : AttDelegate {
    uint8_t next = att::kOk;
    uint8_t on_write(uint16_t, const uint8_t*, size_t, bool) override { return next; }
    uint8_t on_read(uint16_t, uint16_t, bool) override { return next; }
};

void build(GattDatabase& db) {
    db.add_service(0x0001, Uuid::from16(0x1800));
    db.add_characteristic(0x0002, Uuid::from16(0x2A00), kPropRead, kPermRead, 32, {'P'});
    db.add_service(0x0010, Uuid::from16(0x180F));
    db.add_characteristic(0x0011, Uuid::from16(0x2A19), kPropRead | kPropNotify | kPropIndicate,
                          kPermRead | kPermWrite | kPermEncrypted, 1, {1});
    db.add_cccd(0x0013);
    // The battery level and its CCCD are answered by the owner.
    db.find(0x0012)->deferred = true;
    db.find(0x0013)->deferred = true;
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    db.add_service(0x0020, Uuid::from128(uuid));
    db.add_characteristic(0x0021, Uuid::from128(uuid), kPropWrite | kPropWriteWithoutResponse,
                          kPermWrite, 240);
}

bool is_request(uint8_t op) {
    return (op & att::kCommandFlag) == 0 && op != att::kHandleValueCfm;
}

void fuzz_att(const uint8_t* data, size_t size, bool encrypted) {
    GattDatabase db;
    build(db);
    Delegate delegate;
    AttServer server(db, delegate);
    server.set_encrypted(encrypted);
    size_t at = 0;
    while (at < size) {
        const size_t n = data[at++];
        if (n > size - at)
            break;
        const uint8_t* pdu = data + at;
        at += n;
        delegate.next = n % 3 == 0 ? AttDelegate::kPending : (n % 3 == 1 ? att::kOk : 0x80);
        const bool pending_before = server.write_pending() || server.read_pending();
        const std::vector<uint8_t> out = server.handle(pdu, n);
        EXPECT(out.size() <= server.mtu());
        if (n == 0 || !is_request(pdu[0])) {
            EXPECT(out.empty());
            continue;
        }
        if (out.empty()) {
            // Only a write or read left for the owner to answer may go unanswered for now.
            EXPECT(!pending_before && server.write_pending() != server.read_pending());
            const std::vector<uint8_t> late =
                server.write_pending() ? server.complete_write(n % 2 ? att::kOk : 0x80)
                                       : server.complete_read(n % 2 ? att::kOk : 0x80, pdu, n);
            EXPECT(!late.empty() && late.size() <= server.mtu());
            continue;
        }
        if (out[0] == att::kErrorRsp) {
            EXPECT(out.size() == 5 && out[1] == pdu[0] && out[4] != 0);
        } else {
            EXPECT(out[0] == pdu[0] + 1);
        }
        std::vector<uint8_t> notification;
        (void)server.notification(0x0012, pdu, n, notification);
        EXPECT(notification.size() <= server.mtu());
    }
}

void fuzz_smp(const uint8_t* data, size_t size) {
    BleAddress local, peer;
    local.type = 1;
    peer.bytes[0] = 1;
    size_t sent_after_failure = 0;
    bool pairing_request = false;  // the PDU in hand starts a pairing anew
    SmpResponder* self = nullptr;
    SmpResponder smp(
        [&](const std::vector<uint8_t>&) {
            if (self != nullptr && self->failed() && !pairing_request)
                ++sent_after_failure;
        },
        [](uint8_t* out, size_t n) {
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<uint8_t>(rand());
        },
        local, peer, local, Key128{});
    self = &smp;
    size_t at = 0;
    while (at < size) {
        const size_t n = data[at++];
        if (n > size - at)
            break;
        pairing_request = n > 0 && data[at] == smp::kPairingRequest;
        smp.handle(data + at, n);
        pairing_request = false;
        at += n;
        if (smp.request_waiting())
            smp.respond(smp::kIoNoInputNoOutput, n % 2 == 0);
        if (n % 5 == 0)
            smp.on_encrypted();
    }
    EXPECT(sent_after_failure == 0);
}

void fuzz_hci(const uint8_t* data, size_t size) {
    BleHost* self = nullptr;
    uint8_t choice = 0;  // the owner's next answer, taken from the input
    BleHostEvents events;
    events.accept = [&](const BleAddress&) { return (choice & 1) == 0; };
    events.write = [&](uint16_t, const uint8_t*, size_t, bool) {
        return choice % 3 == 0 ? AttDelegate::kPending : uint8_t{att::kOk};
    };
    events.read = [&](uint16_t, uint16_t, bool) {
        return choice % 3 == 1 ? AttDelegate::kPending : uint8_t{att::kOk};
    };
    events.pairing_requested = [&] { self->respond_pairing(smp::kIoNoInputNoOutput, true); };
    events.ltk_requested = [&](uint16_t, uint64_t) {
        if (choice & 2)
            self->reply_ltk(Key128{});
    };
    BleHost host(std::move(events));
    self = &host;
    build(host.database());
    host.database().find(0x0012)->deferred = true;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t type = (data[at] & 1) ? h4::kAcl : h4::kEvent;
        choice = data[at] >> 1;
        const size_t n = data[at + 1];
        at += 2;
        if (n > size - at)
            break;
        host.handle_packet(type, std::vector<uint8_t>(data + at, data + at + n));
        at += n;
        if (choice & 4) {
            host.complete_write(att::kOk);
            host.complete_read(att::kOk, data, at);
            host.reply_ltk(std::nullopt);
        }
        EXPECT(host.connected() == host.link().has_value());
        const std::vector<uint8_t> value(data, data + at);
        (void)host.notify(0x0012, value);
        (void)host.indicate(0x0012, value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
        case 0:
            fuzz_att(data + 1, size - 1, false);
            break;
        case 1:
            fuzz_att(data + 1, size - 1, true);
            break;
        case 2:
            fuzz_smp(data + 1, size - 1);
            break;
        default:
            fuzz_hci(data + 1, size - 1);
            break;
    }
    return 0;
}
