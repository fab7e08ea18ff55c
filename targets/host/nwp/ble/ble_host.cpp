/*
 * Drives one Bluetooth LE peripheral link over an HCI transport: it sets up the controller,
 * advertises, and connects the peer to an ATT server and an SMP responder. start() sends blocking
 * commands first and only then launches the reader thread, since both read the same transport.
 * After that, packets travel from run() through on_event or on_acl to on_l2cap, and answers return
 * through send_l2cap into a queue that flush_acl empties as the controller grants credits. Callers
 * and the reader thread share the connection, queue and credits under one recursive mutex, which
 * lets an event callback call back into the host while it is held.
 */
#include "ble_host.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>

namespace vesk_nwp::ble {

namespace {

// HCI opcodes (OGF << 10 | OCF) and events this host uses.
enum : uint16_t {
    kOpSetEventMask = 0x0C01,
    kOpReset = 0x0C03,
    kOpReadBufferSize = 0x1005,
    kOpDisconnect = 0x0406,
    kOpLeSetEventMask = 0x2001,
    kOpLeReadBufferSize = 0x2002,
    kOpLeSetRandomAddress = 0x2005,
    kOpLeSetAdvertisingParameters = 0x2006,
    kOpLeSetAdvertisingData = 0x2008,
    kOpLeSetScanResponseData = 0x2009,
    kOpLeSetAdvertisingEnable = 0x200A,
    kOpLeLtkRequestReply = 0x201A,
    kOpLeLtkRequestNegativeReply = 0x201B,
    kOpLeReadRemoteFeatures = 0x2016,
    kOpLeRemoteConnectionParameterRequestReply = 0x2020,
    kOpLeSetDataLength = 0x2022,
    kOpLeSetPhy = 0x2032,
};
enum : uint8_t {
    kEvDisconnectionComplete = 0x05,
    kEvEncryptionChange = 0x08,
    kEvCommandComplete = 0x0E,
    kEvCommandStatus = 0x0F,
    kEvNumberOfCompletedPackets = 0x13,
    kEvEncryptionKeyRefreshComplete = 0x30,
    kEvLeMeta = 0x3E,
};
// Subevent codes: the first parameter byte of a kEvLeMeta event, on which on_le_event switches.
enum : uint8_t {
    kLeConnectionComplete = 0x01,
    kLeConnectionUpdateComplete = 0x03,
    kLeReadRemoteFeaturesComplete = 0x04,
    kLeLtkRequest = 0x05,
    kLeRemoteConnectionParameterRequest = 0x06,
    kLeDataLengthChange = 0x07,
    kLeEnhancedConnectionComplete = 0x0A,
    kLePhyUpdateComplete = 0x0C,
};
enum : uint16_t { kCidAtt = 0x0004, kCidSignaling = 0x0005, kCidSmp = 0x0006 };
// Applies to each read in command_sync, not to the whole command: an unrelated packet starts the
// wait again.
constexpr int kCommandTimeoutMs = 2000;

using att::get16;
using att::put16;

// Writes little-endian into existing storage, where put16 appends: 0x0123 becomes 23 01. The
// caller provides the two bytes.
void set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// getrandom may deliver fewer bytes than asked or fail when interrupted, so the loop goes on until
// the buffer is full and never returns a partly filled one. on_connection hands this to the SMP
// responder as its random source.
void random_fill(uint8_t* out, size_t length) {
    while (length > 0) {
        const ssize_t n = getrandom(out, length, 0);
        if (n > 0) {
            out += n;
            length -= static_cast<size_t>(n);
        }
    }
}

// Both advertising data commands have a fixed size: a length byte and 31 data bytes, zero padded.
// Three bytes of data give 03, the data and 28 zeros. The caller must keep data within 31 bytes;
// set_advertising_payload checks this.
std::vector<uint8_t> data_command(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> params(32, 0);
    params[0] = static_cast<uint8_t>(data.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        memcpy(params.data() + 1, data.data(), data.size());
    return params;
}

}  // namespace

BleHost::BleHost(BleHostEvents events) : mEvents(std::move(events)) {}

BleHost::~BleHost() {
    stop();
}

// Sends a command and reads the transport itself until the matching reply comes, dropping
// everything else. Use it only before the reader thread runs, which would otherwise take the
// reply. True only for status 0.
bool BleHost::command_sync(uint16_t opcode, const std::vector<uint8_t>& params,
                           std::vector<uint8_t>* result) {
    std::vector<uint8_t> packet;
    put16(packet, opcode);
    // The parameter length is a single byte, so params may hold at most 255 bytes.
    packet.push_back(static_cast<uint8_t>(params.size()));
    if (!params.empty())
        packet.insert(packet.end(), params.begin(), params.end());
    if (!mTransport.write(h4::kCommand, packet))
        return false;
    for (;;) {
        uint8_t type;
        std::vector<uint8_t> event;
        if (!mTransport.read(type, event, kCommandTimeoutMs))
            return false;
        if (type != h4::kEvent || event.size() < 2)
            continue;
        // Command Complete holds code, length, packet allowance, opcode at 3 and status at 5.
        if (event[0] == kEvCommandComplete && event.size() >= 6 && get16(&event[3]) == opcode) {
            // The copy begins with the status byte, so the returned fields start at result[1]. It
            // is filled even when the status reports an error.
            if (result != nullptr)
                result->assign(event.begin() + 5, event.end());
            return event[5] == 0;
        }
        // Command Status has another layout: status at 2, allowance at 3, opcode at 4.
        if (event[0] == kEvCommandStatus && event.size() >= 6 && get16(&event[4]) == opcode)
            return event[2] == 0;
    }
}

// on_event ignores command replies, so callers that return true after this report that the command
// was issued, not that the controller accepted it.
void BleHost::command(uint16_t opcode, const std::vector<uint8_t>& params) {
    std::vector<uint8_t> packet;
    put16(packet, opcode);
    packet.push_back(static_cast<uint8_t>(params.size()));
    if (!params.empty())
        packet.insert(packet.end(), params.begin(), params.end());
    // Replies arrive on the reader thread and are not waited for: a controller that never
    // answers a command cannot stall the host.
    (void)mTransport.write(h4::kCommand, packet);
}

// Holds the mutex throughout. On a failed initialisation the transport is closed and mRunning
// stays false, so start() can be tried again.
bool BleHost::start(const std::string& transport, const BleAddress& identity, const Key128& irk,
                    std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mRunning) {
        error = "already started";
        return false;
    }
    if (!mTransport.open(transport, error))
        return false;
    mIdentity = identity;
    // The identity doubles as the random address until set_random_address changes it.
    mRandomAddress = identity;
    mIrk = irk;
    std::vector<uint8_t> result;
    // Serves both event masks: all 64 bits set, so no event is masked out.
    const std::vector<uint8_t> all(8, 0xFF);
    bool ok = command_sync(kOpReset, {}, nullptr) && command_sync(kOpSetEventMask, all, nullptr) &&
              command_sync(kOpLeSetEventMask, all, nullptr) &&
              command_sync(kOpLeReadBufferSize, {}, &result) && result.size() >= 4;
    if (ok) {
        // After the status come the packet length and the packet count: 00 FB 00 08 means 251
        // bytes and 8 packets. The count becomes the initial send credit.
        mAclMaxLength = get16(&result[1]);
        mAclFree = result[3];
        if (mAclMaxLength == 0 || mAclFree == 0) {
            // Shared buffers: the controller's BR/EDR figures hold.
            ok = command_sync(kOpReadBufferSize, {}, &result) && result.size() >= 8;
            if (ok) {
                // This reply has a one-byte SCO length at 3, which moves the ACL packet count to 4
                // and makes it 16 bits wide.
                mAclMaxLength = get16(&result[1]);
                mAclFree = get16(&result[4]);
            }
        }
    }
    std::vector<uint8_t> address(identity.bytes, identity.bytes + 6);
    // Has to follow kOpReset, which returns the controller to its defaults.
    ok = ok && command_sync(kOpLeSetRandomAddress, address, nullptr);
    if (!ok) {
        error = "the controller did not initialise";
        mTransport.close();
        return false;
    }
    // The new thread needs mMutex before it looks at mRunning, so it waits until start() has
    // returned.
    mRunning = true;
    mThread = std::thread([this] { run(); });
    return true;
}

// Safe to repeat: a second call finds mRunning false and returns. It joins the reader thread, so
// it must not be called from an event callback, which runs on that thread.
void BleHost::stop() {
    {
        // Released before the join: run() must take mMutex to see that mRunning is false, so
        // joining with the lock held would deadlock.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mRunning)
            return;
        mRunning = false;
    }
    mTransport.shutdown();
    if (mThread.joinable())
        mThread.join();
    mTransport.close();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The connection is dropped without a disconnected event or a reset of the subscriptions;
    // those belong to the controller's disconnection event.
    mConnection.reset();
    mAclQueue.clear();
}

bool BleHost::set_advertising_data(const std::vector<uint8_t>& advertising,
                                   const std::vector<uint8_t>& scan_response,
                                   uint16_t interval_ms) {
    // Converts milliseconds to units of 0.625 ms, rounded down: 100 ms gives 100000 / 625 = 160.
    // Values up to 40959 ms fit the 16-bit field.
    const uint16_t units = static_cast<uint16_t>(interval_ms * 1000 / 625);
    // Own address type 0x01 advertises with the random address, and channel map 0x07 uses all
    // three advertising channels.
    return set_advertising_parameters(units, units, 0x01, 0x07) &&
           set_advertising_payload(advertising, scan_response);
}

bool BleHost::set_advertising_parameters(uint16_t min_units, uint16_t max_units, uint8_t own_type,
                                         uint8_t channel_map) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mRunning)
        return false;
    std::vector<uint8_t> params;
    put16(params, min_units);
    put16(params, max_units);
    params.push_back(0x00);  // connectable undirected
    params.push_back(own_type);
    // Peer address type and, below, peer address: mandatory fields that undirected advertising
    // does not use.
    params.push_back(0x00);
    params.insert(params.end(), 6, 0);
    params.push_back(channel_map);
    // Anyone may scan and connect: the accept list is the host's (see accept).
    params.push_back(0x00);
    command(kOpLeSetAdvertisingParameters, params);
    return true;
}

bool BleHost::set_advertising_payload(const std::vector<uint8_t>& advertising,
                                      const std::vector<uint8_t>& scan_response) {
    // 31 bytes is the limit of legacy advertising and of the buffer in data_command. Checking both
    // first means that either both commands go out or neither does.
    if (advertising.size() > 31 || scan_response.size() > 31)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mRunning)
        return false;
    command(kOpLeSetAdvertisingData, data_command(advertising));
    command(kOpLeSetScanResponseData, data_command(scan_response));
    return true;
}

// Sends nothing to the controller: on_connection passes mIrk to the SMP responder it creates for a
// link.
void BleHost::set_irk(const Key128& irk) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mIrk = irk;
}

bool BleHost::set_random_address(const BleAddress& address) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Remembered as well as sent, because on_connection gives it to the SMP responder as the local
    // address.
    mRandomAddress = address;
    if (!mRunning)
        return true;  // a silent radio keeps it all the same
    command(kOpLeSetRandomAddress, std::vector<uint8_t>(address.bytes, address.bytes + 6));
    return true;
}

// After an ordinary disconnection the host does not resume advertising by itself, only after a
// rejected link, so the owner has to call this again.
bool BleHost::start_advertising() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mRunning)
        return false;
    command(kOpLeSetAdvertisingEnable, {1});
    return true;
}

bool BleHost::stop_advertising() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mRunning)
        return false;
    command(kOpLeSetAdvertisingEnable, {0});
    return true;
}

// A rejected link still exists until its disconnection event arrives, but counts as no connection
// here and for the methods that ask this one.
bool BleHost::connected() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConnection != nullptr && !mConnection->rejected;
}

std::optional<BleLink> BleHost::link() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected())
        return std::nullopt;
    return mConnection->link;
}

// The key is stored when the controller asks for it, before encryption is on, so the encrypted
// flag decides whether it is really in use.
std::optional<Key128> BleHost::link_key() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected() || !mConnection->att->encrypted())
        return std::nullopt;
    return mConnection->ltk;
}

std::optional<std::array<uint8_t, 7>> BleHost::pairing_request() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Until a Pairing Request has arrived the first byte of the stored request does not match, and
    // there is nothing to return.
    if (!connected() || mConnection->smp->request()[0] != smp::kPairingRequest)
        return std::nullopt;
    std::array<uint8_t, 7> out;
    memcpy(out.data(), mConnection->smp->request(), out.size());
    return out;
}

bool BleHost::indication_outstanding() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return connected() && mConnection->att->indication_outstanding();
}

// Counts what waits in the queue, not what the controller already holds. The 4-byte ACL header is
// left out but the 4-byte L2CAP header is included: a 20-byte payload in one packet counts as 24.
size_t BleHost::acl_backlog() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    size_t octets = 0;
    for (const std::vector<uint8_t>& packet : mAclQueue)
        octets += packet.size() - 4;
    return octets;
}

bool BleHost::write_pending() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return connected() && mConnection->att->write_pending();
}

bool BleHost::read_pending() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return connected() && mConnection->att->read_pending();
}

void BleHost::complete_read(uint8_t error, const uint8_t* value, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected())
        return;
    const std::vector<uint8_t> response = mConnection->att->complete_read(error, value, length);
    if (!response.empty())
        send_l2cap(kCidAtt, response);
}

// Answers an ltk_requested event, at once from inside the callback or later. The flag allows one
// answer per request; a second call returns false. Without a key the controller is told to refuse
// encryption.
bool BleHost::reply_ltk(const std::optional<Key128>& ltk) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected() || !mConnection->ltk_waiting)
        return false;
    mConnection->ltk_waiting = false;
    std::vector<uint8_t> params;
    put16(params, mConnection->handle);
    if (ltk) {
        mConnection->ltk = ltk;
        params.insert(params.end(), ltk->begin(), ltk->end());
        command(kOpLeLtkRequestReply, params);
    } else {
        command(kOpLeLtkRequestNegativeReply, params);
    }
    return true;
}

// Only asks: the central decides whether to begin pairing, and a Pairing Request from it then
// arrives through on_l2cap.
bool BleHost::request_pairing(uint8_t auth_req) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected())
        return false;
    send_l2cap(kCidSmp, {smp::kSecurityRequest, auth_req});
    return true;
}

// The outcome arrives later as phy_updated, if the controller reports success.
bool BleHost::set_phy(uint8_t tx_phys, uint8_t rx_phys, uint16_t options) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected())
        return false;
    std::vector<uint8_t> params;
    put16(params, mConnection->handle);
    params.push_back(0x00);  // preferences for both directions follow
    params.push_back(tx_phys);
    params.push_back(rx_phys);
    put16(params, options);
    command(kOpLeSetPhy, params);
    return true;
}

// tx_octets is the payload per link-layer packet and tx_time its duration in microseconds. A
// resulting change is reported by data_length_changed.
bool BleHost::set_data_length(uint16_t tx_octets, uint16_t tx_time) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!connected())
        return false;
    std::vector<uint8_t> params;
    put16(params, mConnection->handle);
    put16(params, tx_octets);
    put16(params, tx_time);
    command(kOpLeSetDataLength, params);
    return true;
}

uint16_t BleHost::mtu() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConnection != nullptr ? mConnection->att->mtu() : att::kDefaultMtu;
}

// Only requests the disconnection. mConnection stays until the controller's event confirms it, and
// cleanup and callbacks happen there. A rejected link can be disconnected too, as this tests the
// pointer and not connected().
void BleHost::disconnect(uint8_t reason) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mConnection == nullptr)
        return;
    std::vector<uint8_t> params;
    put16(params, mConnection->handle);
    params.push_back(reason);
    command(kOpDisconnect, params);
}

// The CCCD values live in the database, which outlasts a connection, so they must be zeroed
// explicitly. They are written directly, without on_cccd being called. Only values change, not the
// attribute list, so the loop stays valid.
void BleHost::clear_subscriptions() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (const Attribute& a : mDatabase.attributes())
        if (a.type.is16(kUuidCccd))
            mDatabase.find(a.handle)->value.assign(2, 0);
}

// The answer to pairing_requested. after_smp then reports whatever state the answer has led to.
bool BleHost::respond_pairing(uint8_t io_capability, bool mitm) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mConnection == nullptr || !mConnection->smp->respond(io_capability, mitm))
        return false;
    after_smp();
    return true;
}

// True means that the PDU was queued; it may still be waiting for send credits (see acl_backlog).
bool BleHost::notify(uint16_t handle, const std::vector<uint8_t>& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<uint8_t> pdu;
    if (mConnection == nullptr ||
        !mConnection->att->notification(handle, value.data(), value.size(), pdu))
        return false;
    send_l2cap(kCidAtt, pdu);
    return true;
}

// A true result is followed by one indication_confirmed event: 0 once the central confirms, or a
// nonzero code if the link is lost first.
bool BleHost::indicate(uint16_t handle, const std::vector<uint8_t>& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<uint8_t> pdu;
    if (mConnection == nullptr ||
        !mConnection->att->indication(handle, value.data(), value.size(), pdu))
        return false;
    send_l2cap(kCidAtt, pdu);
    return true;
}

void BleHost::complete_write(uint8_t error) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mConnection == nullptr)
        return;
    const std::vector<uint8_t> response = mConnection->att->complete_write(error);
    if (!response.empty())
        send_l2cap(kCidAtt, response);
}

// Without a handler a write that passed the server's checks is accepted and stored, whereas
// on_read refuses a deferred read.
uint8_t BleHost::on_write(uint16_t handle, const uint8_t* data, size_t length, bool with_response) {
    return mEvents.write ? mEvents.write(handle, data, length, with_response) : uint8_t{att::kOk};
}

void BleHost::on_cccd(uint16_t handle, uint16_t value) {
    if (mEvents.cccd)
        mEvents.cccd(handle, value);
}

void BleHost::on_mtu(uint16_t mtu) {
    if (mEvents.mtu_changed)
        mEvents.mtu_changed(mtu);
}

void BleHost::on_confirm() {
    if (mEvents.indication_confirmed)
        mEvents.indication_confirmed(0);
}

uint8_t BleHost::on_read(uint16_t handle, uint16_t offset, bool blob) {
    return mEvents.read ? mEvents.read(handle, offset, blob) : uint8_t{att::kReadNotPermitted};
}

// Puts the L2CAP header (payload length, channel) before the payload, splits the frame into ACL
// packets and queues them. Without a connection the payload is dropped.
void BleHost::send_l2cap(uint16_t cid, const std::vector<uint8_t>& payload) {
    if (mConnection == nullptr)
        return;
    // Sized up front and filled in place (GCC 12 misreads the growth of small vectors here).
    std::vector<uint8_t> frame(4 + payload.size());
    set16(frame.data(), static_cast<uint16_t>(payload.size()));
    set16(frame.data() + 2, cid);
    if (!payload.empty())
        memcpy(frame.data() + 4, payload.data(), payload.size());
    // Fragments of the controller's buffer size: the first starts the frame, the rest continue.
    for (size_t at = 0; at < frame.size(); at += mAclMaxLength) {
        // With a 27-byte limit, a 60-byte payload makes a 64-byte frame, sent as 27, 27 and 10
        // bytes.
        const size_t n = std::min<size_t>(mAclMaxLength, frame.size() - at);
        std::vector<uint8_t> packet(4 + n);
        // Bits 12 and 13 tell the receiver how to reassemble: for handle 0x0040 the first packet
        // carries 0x0040 and the later ones 0x1040.
        set16(packet.data(),
              static_cast<uint16_t>(mConnection->handle | (at == 0 ? 0x0000 : 0x1000)));
        set16(packet.data() + 2, static_cast<uint16_t>(n));
        memcpy(packet.data() + 4, frame.data() + at, n);
        // All fragments of a frame are queued under the lock, one after another. Continuations
        // carry no channel number, so fragments of another frame in between would corrupt both.
        mAclQueue.push_back(std::move(packet));
    }
    flush_acl();
}

// Each packet handed over costs one credit; kEvNumberOfCompletedPackets returns credits and calls
// this again. The queue is first in, first out, which keeps fragments in order.
void BleHost::flush_acl() {
    while (!mAclQueue.empty() && mAclFree > 0) {
        (void)mTransport.write(h4::kAcl, mAclQueue.front());
        mAclQueue.erase(mAclQueue.begin());
        --mAclFree;
    }
}

void BleHost::run() {
    for (;;) {
        uint8_t type;
        std::vector<uint8_t> packet;
        // Read without the lock so that other threads can use the host meanwhile. The 200 ms limit
        // lets the loop notice stop() even when nothing arrives.
        const bool got = mTransport.read(type, packet, 200);
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A transport that closes by itself ends the thread but leaves mRunning set, so stop() is
        // still needed to join it.
        if (!mRunning || mTransport.closed())
            return;
        if (got)
            handle_packet(type, packet);
    }
}

void BleHost::handle_packet(uint8_t type, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (type == h4::kEvent)
        on_event(packet);
    else if (type == h4::kAcl)
        on_acl(packet);
}

void BleHost::on_event(const std::vector<uint8_t>& e) {
    // The second byte counts the parameters that follow. An event whose size disagrees is dropped
    // whole, so the cases below only have to check n.
    if (e.size() < 2 || e.size() != 2u + e[1])
        return;
    const uint8_t* p = e.data() + 2;
    const size_t n = e[1];
    switch (e[0]) {
        case kEvDisconnectionComplete:
            if (n >= 4 && p[0] == 0 && mConnection != nullptr &&
                get16(p + 1) == mConnection->handle) {
                // Both facts are read before the reset destroys the objects that hold them.
                const bool rejected = mConnection->rejected;
                const bool indicating = mConnection->att->indication_outstanding();
                // Dropped before any callback runs, so handlers already see no connection. The
                // queued packets go as well, because they carry the old handle.
                mConnection.reset();
                mAclQueue.clear();
                // A controller that filters by its accept list never lets such a central in and
                // goes on advertising; so does this one, once the link it had to take is gone.
                if (rejected) {
                    // The owner never got a connected event for this link, so it gets no
                    // disconnected event either.
                    command(kOpLeSetAdvertisingEnable, {1});
                    return;
                }
                // Whoever waits for the indication learns that it never will be confirmed.
                if (indicating && mEvents.indication_confirmed)
                    mEvents.indication_confirmed(p[3] != 0 ? p[3] : 0xFF);
                // Subscriptions last one connection, a bonded central's excepted.
                if (!(mEvents.keep_subscriptions && mEvents.keep_subscriptions()))
                    clear_subscriptions();
                // Comes last, when the indication and the subscriptions are settled, so the
                // handler can start advertising again.
                if (mEvents.disconnected)
                    mEvents.disconnected(p[3]);
            }
            return;
        case kEvEncryptionChange:
            if (n >= 4 && connected() && get16(p + 1) == mConnection->handle) {
                // Needs status 0 and a nonzero mode. A failed change therefore also marks the link
                // unencrypted, which closes the attributes that require encryption.
                const bool on = p[0] == 0 && p[3] != 0;
                mConnection->att->set_encrypted(on);
                if (on) {
                    // The ATT server is already unlocked here. A pairing that completes at this
                    // point is reported by after_smp before the encrypted event.
                    mConnection->smp->on_encrypted();
                    after_smp();
                    if (mEvents.encrypted)
                        mEvents.encrypted();
                }
            }
            return;
        case kEvEncryptionKeyRefreshComplete:
            return;  // still encrypted, with the same key
        case kEvNumberOfCompletedPackets:
            // p[0] counts pairs of handle and packet count, four bytes each: two pairs need n of
            // at least 9.
            if (n >= 1 && n >= 1u + 4u * p[0]) {
                // The handles are skipped since the credits form one pool. Parameters 01 40 00 03
                // 00 add 3 credits.
                for (uint8_t i = 0; i < p[0]; ++i)
                    mAclFree = static_cast<uint16_t>(mAclFree + get16(p + 1 + 4 * i + 2));
                // acl_drained fires only when this event empties a queue that had something in it,
                // not on every completion.
                const bool waiting = !mAclQueue.empty();
                flush_acl();
                if (waiting && mAclQueue.empty() && mEvents.acl_drained)
                    mEvents.acl_drained();
            }
            return;
        case kEvLeMeta:
            if (n >= 1)
                on_le_event(p, n);
            return;
        default:
            return;
    }
}

void BleHost::on_le_event(const uint8_t* p, size_t n) {
    switch (p[0]) {
        case kLeConnectionComplete:
            on_connection(p, n, false);
            return;
        case kLeEnhancedConnectionComplete:
            on_connection(p, n, true);
            return;
        case kLeConnectionUpdateComplete:
            // status, handle, interval, latency, timeout
            if (n >= 10 && p[1] == 0 && connected() && get16(p + 2) == mConnection->handle) {
                // Kept up to date for link(), in the controller's units: the interval in steps of
                // 1.25 ms (24 is 30 ms), the timeout in steps of 10 ms.
                mConnection->link.interval = get16(p + 4);
                mConnection->link.latency = get16(p + 6);
                mConnection->link.timeout = get16(p + 8);
                if (mEvents.connection_updated)
                    mEvents.connection_updated(get16(p + 4), get16(p + 6), get16(p + 8));
            }
            return;
        // The reply to the request that on_connection sends for each accepted link.
        case kLeReadRemoteFeaturesComplete:
            if (n >= 12 && p[1] == 0 && connected() && get16(p + 2) == mConnection->handle &&
                mEvents.remote_features) {
                uint8_t features[8];
                memcpy(features, p + 4, 8);
                mEvents.remote_features(features);
            }
            return;
        // This event has no status byte, so the handle is at p + 1 and not at p + 2 as in its
        // neighbours. Then come octets and time for sending, and the same for receiving.
        case kLeDataLengthChange:
            if (n >= 11 && connected() && get16(p + 1) == mConnection->handle &&
                mEvents.data_length_changed)
                mEvents.data_length_changed(get16(p + 3), get16(p + 5), get16(p + 7), get16(p + 9));
            return;
        case kLePhyUpdateComplete:
            if (n >= 6 && p[1] == 0 && connected() && get16(p + 2) == mConnection->handle &&
                mEvents.phy_updated)
                mEvents.phy_updated(p[4], p[5]);
            return;
        case kLeLtkRequest: {
            if (n < 13 || !connected() || get16(p + 1) != mConnection->handle)
                return;
            // The eight bytes are copied as they lie, so the number follows the byte order of the
            // machine.
            uint64_t rand = 0;
            memcpy(&rand, p + 3, 8);
            const uint16_t ediv = get16(p + 11);
            // During pairing the host answers with the new key; otherwise the bond's.
            std::optional<Key128> ltk = mConnection->smp->pairing_ltk();
            // An ltk_requested handler takes precedence over bonded_ltk, which is then not
            // consulted. The controller gets no answer until reply_ltk is called.
            if (!ltk && mEvents.ltk_requested) {
                // Set before the callback, so that the handler may call reply_ltk straight away.
                mConnection->ltk_waiting = true;
                mEvents.ltk_requested(ediv, rand);
                return;
            }
            if (!ltk && mEvents.bonded_ltk)
                ltk = mEvents.bonded_ltk(ediv, rand);
            // Kept for link_key(); empty when no key was found, which leads to the negative reply
            // below.
            mConnection->ltk = ltk;
            std::vector<uint8_t> params;
            put16(params, mConnection->handle);
            if (ltk) {
                params.insert(params.end(), ltk->begin(), ltk->end());
                command(kOpLeLtkRequestReply, params);
            } else {
                command(kOpLeLtkRequestNegativeReply, params);
            }
            return;
        }
        case kLeRemoteConnectionParameterRequest: {
            if (n < 11 || mConnection == nullptr)
                return;
            // Accepted as asked: intervals, latency, supervision time-out, no CE length.
            std::vector<uint8_t> params(p + 1, p + 11);
            // The reply takes 14 bytes: the ten copied from the event, handle first, and two zero
            // 16-bit CE lengths.
            params.insert(params.end(), 4, 0);
            command(kOpLeRemoteConnectionParameterRequestReply, params);
            return;
        }
        default:
            return;
    }
}

void BleHost::on_connection(const uint8_t* p, size_t n, bool enhanced) {
    // status, handle, role, peer address type, peer address, [local RPA, peer RPA,] interval,
    // latency, supervision timeout, clock accuracy
    const size_t rpas = enhanced ? 12 : 0;
    // The event needs 19 bytes, or 31 with the two resolvable addresses. Failed connections, roles
    // other than peripheral (0x01) and a second link are ignored.
    if (n < 19 + rpas || p[1] != 0 || p[4] != 0x01 || mConnection != nullptr)
        return;
    auto c = std::make_unique<Connection>();
    c->handle = get16(p + 2) & 0x0FFF;
    // The enhanced event also uses types 2 and 3 for resolved identities; the low bit folds them
    // into public (0) and random (1), so 3 becomes 1.
    c->peer.type = p[5] & 0x01;
    memcpy(c->peer.bytes, p + 6, 6);
    c->link.peer = c->peer;
    if (enhanced) {
        c->link.local_rpa.type = 1;
        memcpy(c->link.local_rpa.bytes, p + 12, 6);
        c->link.peer_rpa.type = 1;
        memcpy(c->link.peer_rpa.bytes, p + 18, 6);
    }
    // The fields after the addresses move by rpas: the interval is at p + 12 in the plain event
    // and at p + 24 in the enhanced one.
    c->link.interval = get16(p + 12 + rpas);
    c->link.latency = get16(p + 14 + rpas);
    c->link.timeout = get16(p + 16 + rpas);
    c->link.clock_accuracy = p[18 + rpas];
    // Pairing computes over the addresses used on the air, so this must be the advertised random
    // address and not the identity, which is passed separately.
    BleAddress local = mRandomAddress;
    local.type = 1;
    // A new server for each link, so the MTU, encryption and pending requests start afresh, while
    // the database is shared between links.
    c->att = std::make_unique<AttServer>(mDatabase, *this);
    c->smp = std::make_unique<SmpResponder>(
        [this](const std::vector<uint8_t>& pdu) { send_l2cap(kCidSmp, pdu); }, random_fill, local,
        c->peer, mIdentity, mIrk);
    // Must precede anything that sends: send_l2cap, which the responder uses too, drops its data
    // while mConnection is null.
    mConnection = std::move(c);
    // The controller has already made the link, so refusing means disconnecting. The connection is
    // kept, marked rejected, until the disconnection event, which then resumes advertising.
    if (mEvents.accept && !mEvents.accept(mConnection->peer)) {
        mConnection->rejected = true;
        std::vector<uint8_t> params;
        put16(params, mConnection->handle);
        params.push_back(0x13);  // remote user terminated connection
        command(kOpDisconnect, params);
        return;
    }
    std::vector<uint8_t> features;
    put16(features, mConnection->handle);
    command(kOpLeReadRemoteFeatures, features);
    if (mEvents.connected)
        mEvents.connected(mConnection->peer);
}

void BleHost::on_acl(const std::vector<uint8_t>& packet) {
    if (packet.size() < 4 || !connected())
        return;
    const uint16_t header = get16(packet.data());
    const uint16_t length = get16(packet.data() + 2);
    if ((header & 0x0FFF) != mConnection->handle || packet.size() != 4u + length)
        return;
    // The header packs the handle in bits 0 to 11 and the boundary flag above it: 0x1040 is handle
    // 0x040, flag 1.
    const uint8_t pb = (header >> 12) & 0x03;
    std::vector<uint8_t>& rx = mConnection->rx;
    // Flag 1 continues the frame being collected. Any other value starts a new one and discards an
    // unfinished frame.
    if (pb == 0x01) {
        if (rx.empty())
            return;  // a continuation without a start
        rx.insert(rx.end(), packet.begin() + 4, packet.end());
    } else {
        rx.assign(packet.begin() + 4, packet.end());
    }
    // The length is unknown until the 4-byte L2CAP header is complete.
    if (rx.size() < 4)
        return;
    const size_t frame = get16(rx.data());
    // Waits for more fragments: a 64-byte frame arriving as 27, 27 and 10 bytes passes only at the
    // third.
    if (rx.size() < 4 + frame)
        return;
    // Copied out because rx is emptied before the handlers run. Bytes beyond the announced length
    // are discarded.
    const std::vector<uint8_t> whole(rx.begin(), rx.begin() + static_cast<long>(4 + frame));
    rx.clear();
    on_l2cap(get16(whole.data() + 2), whole.data() + 4, frame);
}

void BleHost::on_l2cap(uint16_t cid, const uint8_t* p, size_t n) {
    if (cid == kCidAtt) {
        // Callbacks run inside handle(), so a notification sent from one is queued ahead of this
        // response. The result is empty for commands, confirmations and requests to be answered
        // later.
        const std::vector<uint8_t> response = mConnection->att->handle(p, n);
        if (!response.empty() && mConnection != nullptr)
            send_l2cap(kCidAtt, response);
    } else if (cid == kCidSmp) {
        // Each Pairing Request starts a pairing of its own (after a failed one, too), whose end
        // is reported.
        if (n > 0 && p[0] == smp::kPairingRequest)
            mConnection->paired_reported = false;
        // The responder sends its own replies through the function given to it in on_connection,
        // so only the state is left to check.
        mConnection->smp->handle(p, n);
        after_smp();
    } else if (cid == kCidSignaling && n >= 4) {
        // Requests (odd codes from the central) we do not serve get a Command Reject.
        const uint8_t code = p[0];
        // 0x01 (Command Reject) and 0x13 (parameter update response) are answers themselves;
        // rejecting them could start an endless exchange. The reject repeats the identifier p[1]
        // and gives reason 0, not understood.
        const bool response = code == 0x01 || code == 0x13;
        if (!response)
            send_l2cap(kCidSignaling, {0x01, p[1], 0x02, 0x00, 0x00, 0x00});
    }
}

// Runs after each step that can move a pairing on: an SMP packet, the start of encryption or
// respond_pairing. It turns the responder's state into events, with at most one outcome per
// pairing.
void BleHost::after_smp() {
    if (mConnection == nullptr)
        return;
    SmpResponder& smp = *mConnection->smp;
    // The handler may call respond_pairing inside the callback, which runs after_smp again and
    // reports from there; returning here avoids going on with the outer call.
    if (smp.request_waiting() && mEvents.pairing_requested) {
        mEvents.pairing_requested();
        return;
    }
    if (smp.complete() && !mConnection->paired_reported) {
        // Set before the callback, so a nested call cannot report the same pairing twice. A
        // pairing without bonding is marked too, but raises no event.
        mConnection->paired_reported = true;
        // Keys are the firmware's to store only when both sides asked for a bond.
        if (smp.keys().bonding && mEvents.paired)
            mEvents.paired(smp.keys());
    }
    // Shares the flag with success, so a pairing already reported as complete is not reported as
    // failed afterwards.
    if (smp.failed() && !mConnection->paired_reported) {
        mConnection->paired_reported = true;
        if (mEvents.pairing_failed)
            mEvents.pairing_failed(smp.failure_reason());
    }
}

}  // namespace vesk_nwp::ble
