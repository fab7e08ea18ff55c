/*
 * Serves ATT requests from an attribute database and builds notification and indication PDUs.
 * handle() checks a PDU's length and passes it to the handler for its opcode, which returns the
 * response bytes; an empty vector means there is nothing to send now. Reads of deferred attributes
 * and most writes ask the delegate, which may answer kPending; the request is then remembered
 * until complete_read() or complete_write() builds its response. The MTU set by exchange_mtu()
 * bounds the lists and values sent, and reset() puts the connection state back to its defaults.
 */
#include "att_server.h"

#include <algorithm>

namespace vesk_nwp::ble {

using namespace att;

namespace {

bool is_service(const Attribute& a) {
    return a.type.is16(kUuidPrimaryService) || a.type.is16(kUuidSecondaryService);
}

// A handle range from a request: start, end; valid when 0 < start <= end.
bool read_range(const uint8_t* pdu, uint16_t& start, uint16_t& end) {
    start = get16(pdu + 1);
    end = get16(pdu + 3);
    return start != 0 && start <= end;
}

// Any length other than 2 or 16 returns false and leaves out as it was. The callers here can
// ignore the result, because handle() admits only requests of 7 or 21 bytes, which leave exactly 2
// or 16 after the opcode and the range.
bool read_uuid(const uint8_t* p, size_t length, Uuid& out) {
    if (length == 2) {
        out = Uuid::from16(get16(p));
        return true;
    }
    if (length == 16) {
        uint8_t le[16];
        memcpy(le, p, 16);
        out = Uuid::from128(le);
        return true;
    }
    return false;
}

}  // namespace

// The length checks made here are the precondition of the handlers: they read fixed offsets such
// as pdu + 3 without checking again. A new opcode needs its minimum length tested in this switch.
std::vector<uint8_t> AttServer::handle(const uint8_t* pdu, size_t length) {
    if (length == 0)
        return {};
    const uint8_t op = pdu[0];
    // Nothing longer than ATT_MTU is a valid PDU (and a Prepare Write Response, which echoes
    // its request, would not fit either).
    if (length > mMtu)
        return (op & kCommandFlag) || op == kHandleValueCfm ? std::vector<uint8_t>{}
                                                            : error_response(op, 0, kInvalidPdu);
    // Minimum lengths of each request; a shorter one is an invalid PDU.
    auto need = [&](size_t n) { return length >= n; };
    switch (op) {
        case kExchangeMtuReq:
            return length == 3 ? exchange_mtu(pdu, length) : error_response(op, 0, kInvalidPdu);
        case kFindInformationReq:
            return length == 5 ? find_information(pdu, length) : error_response(op, 0, kInvalidPdu);
        case kFindByTypeValueReq:
            return need(7) ? find_by_type_value(pdu, length) : error_response(op, 0, kInvalidPdu);
        case kReadByTypeReq:
            // One opcode byte and four range bytes, then a UUID of 2 or 16 bytes: 7 or 21 in
            // total.
            return length == 7 || length == 21 ? read_by_type(pdu, length)
                                               : error_response(op, 0, kInvalidPdu);
        case kReadReq:
            return length == 3 ? read(pdu, length, false) : error_response(op, 0, kInvalidPdu);
        case kReadBlobReq:
            return length == 5 ? read(pdu, length, true) : error_response(op, 0, kInvalidPdu);
        case kReadByGroupTypeReq:
            return length == 7 || length == 21 ? read_by_group_type(pdu, length)
                                               : error_response(op, 0, kInvalidPdu);
        case kWriteReq:
            return need(3) ? write(pdu, length, true) : error_response(op, 0, kInvalidPdu);
        case kWriteCmd:
            // A command that is too short is dropped silently, since commands get no error
            // response.
            if (need(3))
                (void)write(pdu, length, false);
            return {};
        case kPrepareWriteReq:
            return need(5) ? prepare_write(pdu, length) : error_response(op, 0, kInvalidPdu);
        case kExecuteWriteReq:
            return length == 2 ? execute_write(pdu, length) : error_response(op, 0, kInvalidPdu);
        case kHandleValueCfm:
            // A confirmation with nothing outstanding is stale and satisfies nothing.
            if (length == 1 && mIndicationOutstanding) {
                // Cleared before the callback, so that an indication() made from within
                // on_confirm() is not refused as a second outstanding one.
                mIndicationOutstanding = false;
                mDelegate.on_confirm();
            }
            return {};
        default:
            // Unknown commands are ignored; unknown requests (and responses sent to a server)
            // are not supported.
            if (op & kCommandFlag)
                return {};
            return error_response(op, 0, kRequestNotSupported);
    }
}

std::vector<uint8_t> AttServer::exchange_mtu(const uint8_t* pdu, size_t) {
    // A client value below 23 is raised to 23, so later size sums such as mMtu - 6 cannot wrap. A
    // client offering 185 gets 185; one offering 517 gets 243. The response carries the server's
    // own limit, not the agreed minimum, and the client works out the same minimum itself.
    const uint16_t client = std::max<uint16_t>(get16(pdu + 1), kDefaultMtu);
    mMtu = std::min<uint16_t>(client, kServerMtu);
    mDelegate.on_mtu(mMtu);
    std::vector<uint8_t> out = {kExchangeMtuRsp};
    put16(out, kServerMtu);
    return out;
}

std::vector<uint8_t> AttServer::find_information(const uint8_t* pdu, size_t) {
    uint16_t start, end;
    if (!read_range(pdu, start, end))
        return error_response(pdu[0], start, kInvalidHandle);
    // The second byte is the format, and 0 in it also means that nothing has matched yet.
    std::vector<uint8_t> out = {kFindInformationRsp, 0};
    for (const Attribute& a : mDatabase.attributes()) {
        if (a.handle < start || a.handle > end)
            continue;
        // One response holds UUIDs of a single size, so the list ends at the first attribute of
        // the other size and the client asks again from there. At an MTU of 23, five entries with
        // 16-bit UUIDs fit (2 + 5 * 4 = 22) or one with a 128-bit UUID (2 + 18 = 20).
        const uint8_t format = a.type.length == 2 ? 1 : 2;
        if (out[1] == 0)
            out[1] = format;
        if (out[1] != format || out.size() + 2 + a.type.length > mMtu)
            break;
        put16(out, a.handle);
        put(out, a.type.bytes, a.type.length);
    }
    if (out[1] == 0)
        return error_response(pdu[0], start, kAttributeNotFound);
    return out;
}

// Finds attributes whose type and whole value equal those in the request; a value that only begins
// with the requested bytes does not match. Each hit adds four bytes, so an MTU of 23 has room for
// five.
std::vector<uint8_t> AttServer::find_by_type_value(const uint8_t* pdu, size_t length) {
    uint16_t start, end;
    if (!read_range(pdu, start, end))
        return error_response(pdu[0], start, kInvalidHandle);
    const Uuid type = Uuid::from16(get16(pdu + 5));
    const uint8_t* value = pdu + 7;
    const size_t value_length = length - 7;
    std::vector<uint8_t> out = {kFindByTypeValueRsp};
    const auto& attrs = mDatabase.attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        const Attribute& a = attrs[i];
        if (a.handle < start || a.handle > end || !(a.type == type) ||
            a.value.size() != value_length || memcmp(a.value.data(), value, value_length) != 0)
            continue;
        if (out.size() + 4 > mMtu)
            break;
        put16(out, a.handle);
        // For a service the second handle is the end of its group, so the client learns the range
        // to search next; any other attribute is a group of its own.
        put16(out, is_service(a) ? mDatabase.group_end(i) : a.handle);
    }
    if (out.size() == 1)
        return error_response(pdu[0], start, kAttributeNotFound);
    return out;
}

std::vector<uint8_t> AttServer::read_by_type(const uint8_t* pdu, size_t length) {
    uint16_t start, end;
    if (!read_range(pdu, start, end))
        return error_response(pdu[0], start, kInvalidHandle);
    Uuid type;
    read_uuid(pdu + 5, length - 5, type);
    // Two bytes of response header and two of handle come off the MTU, so 19 value bytes remain at
    // an MTU of 23. The bound of 253 keeps 2 + n within the one-byte entry length.
    const size_t cut = std::min<size_t>(mMtu - 4, 253);
    std::vector<uint8_t> out = {kReadByTypeRsp, 0};
    for (const Attribute& a : mDatabase.attributes()) {
        if (a.handle < start || a.handle > end || !(a.type == type))
            continue;
        const uint8_t denied = check_read(a);
        if (denied != kOk) {
            // Only the first match may fail the request; later ones end the list.
            if (out[1] == 0)
                return error_response(pdu[0], a.handle, denied);
            break;
        }
        const size_t n = std::min(a.value.size(), cut);
        if (out[1] == 0)
            out[1] = static_cast<uint8_t>(2 + n);
        // The first match fixes the entry length, and a match of another length ends the list.
        // With 5-byte values an entry takes 7 bytes, and three of them fill an MTU of 23 exactly
        // (2 + 21).
        if (out[1] != 2 + n || out.size() + 2 + n > mMtu)
            break;
        put16(out, a.handle);
        put(out, a.value.data(), n);
    }
    if (out[1] == 0)
        return error_response(pdu[0], start, kAttributeNotFound);
    return out;
}

// Serves both Read and Read Blob; a plain read is a blob read at offset 0. For a deferred
// attribute the delegate is asked first: kOk goes on to send the value the database then holds,
// while kPending leaves the answer to complete_read().
std::vector<uint8_t> AttServer::read(const uint8_t* pdu, size_t, bool blob) {
    const uint16_t handle = get16(pdu + 1);
    Attribute* a = mDatabase.find(handle);
    if (a == nullptr)
        return error_response(pdu[0], handle, kInvalidHandle);
    const uint8_t denied = check_read(*a);
    if (denied != kOk)
        return error_response(pdu[0], handle, denied);
    const uint16_t offset = blob ? get16(pdu + 3) : 0;
    if (a->deferred) {
        const uint8_t result =
            busy() ? uint8_t{kUnlikelyError} : mDelegate.on_read(handle, offset, blob);
        if (result == AttDelegate::kPending) {
            mPendingRead = true;
            mPendingOpcode = pdu[0];
            mPendingHandle = handle;
            return {};
        }
        if (result != kOk)
            return error_response(pdu[0], handle, result);
    }
    // An offset equal to the size is valid and gives an empty response, which tells the client it
    // has reached the end. A 50-byte value at an MTU of 23 is read as 22 bytes, then 22 from
    // offset 22, then 6 from offset 44.
    if (offset > a->value.size())
        return error_response(pdu[0], handle, kInvalidOffset);
    std::vector<uint8_t> out = {blob ? kReadBlobRsp : kReadRsp};
    const size_t n = std::min<size_t>(a->value.size() - offset, mMtu - 1u);
    put(out, a->value.data() + offset, n);
    return out;
}

std::vector<uint8_t> AttServer::read_by_group_type(const uint8_t* pdu, size_t length) {
    uint16_t start, end;
    if (!read_range(pdu, start, end))
        return error_response(pdu[0], start, kInvalidHandle);
    Uuid type;
    read_uuid(pdu + 5, length - 5, type);
    if (!type.is16(kUuidPrimaryService) && !type.is16(kUuidSecondaryService))
        return error_response(pdu[0], start, kUnsupportedGroupType);
    std::vector<uint8_t> out = {kReadByGroupTypeRsp, 0};
    const auto& attrs = mDatabase.attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        const Attribute& a = attrs[i];
        if (a.handle < start || a.handle > end || !(a.type == type))
            continue;
        // Two header bytes and two handles of two bytes each come off the MTU. At 23, a 16-bit
        // service takes 6 bytes and three fit (2 + 18 = 20), while a 128-bit service takes 20 and
        // fits once.
        const size_t n = std::min<size_t>(a.value.size(), mMtu - 6u);
        if (out[1] == 0)
            out[1] = static_cast<uint8_t>(4 + n);
        if (out[1] != 4 + n || out.size() + 4 + n > mMtu)
            break;
        put16(out, a.handle);
        put16(out, mDatabase.group_end(i));
        put(out, a.value.data(), n);
    }
    if (out[1] == 0)
        return error_response(pdu[0], start, kAttributeNotFound);
    return out;
}

// A missing read permission is reported before missing encryption, so a client is not led to
// encrypt the link for a value it could not read anyway.
uint8_t AttServer::check_read(const Attribute& a) const {
    if ((a.permissions & kPermRead) == 0)
        return kReadNotPermitted;
    if ((a.permissions & kPermEncrypted) && !mEncrypted)
        return kInsufficientEncryption;
    return kOk;
}

// The length is checked last, and prepare_write() depends on that order: a length error from here
// means that every other check has passed.
uint8_t AttServer::check_write(const Attribute& a, size_t length, bool with_response) const {
    if ((a.permissions & kPermWrite) == 0)
        return kWriteNotPermitted;
    const bool cccd = a.type.is16(kUuidCccd);
    // The properties must allow the kind of write used, with or without response. A CCCD is exempt
    // from this test and needs only the write permission.
    if (!cccd && (a.properties & (with_response ? kPropWrite : kPropWriteWithoutResponse)) == 0)
        return kWriteNotPermitted;
    if ((a.permissions & kPermEncrypted) && !mEncrypted)
        return kInsufficientEncryption;
    if (cccd ? length != 2 : length > a.max_length)
        return kInvalidAttributeValueLength;
    return kOk;
}

// Finds the CCCD belonging to a characteristic value, or null when the handle is unknown or the
// next declaration comes first. The result goes through find() because the list is const here and
// callers get a pointer they may write through.
Attribute* AttServer::cccd_of(uint16_t value_handle) {
    const auto& attrs = mDatabase.attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].handle != value_handle)
            continue;
        // Descriptors follow the value up to the next declaration.
        for (size_t k = i + 1; k < attrs.size(); ++k) {
            if (attrs[k].type.is16(kUuidCharacteristic) || is_service(attrs[k]))
                return nullptr;
            if (attrs[k].type.is16(kUuidCccd))
                return mDatabase.find(attrs[k].handle);
        }
    }
    return nullptr;
}

// Applies a write that check_write() has already accepted; the CCCD branch reads two bytes and
// relies on its length check. Other writes, and those to a deferred CCCD, reach the database only
// when the delegate returns kOk. On kPending nothing is stored, so the caller must keep the value
// for complete_write().
uint8_t AttServer::store(Attribute& a, const uint8_t* data, size_t length, bool with_response) {
    if (a.type.is16(kUuidCccd) && !a.deferred) {
        // The server's own state: confirmed at once.
        a.value.assign(data, data + length);
        mDelegate.on_cccd(a.handle, get16(data));
        return kOk;
    }
    const uint8_t result = mDelegate.on_write(a.handle, data, length, with_response);
    if (result == kOk)
        a.value.assign(data, data + length);
    return result;
}

std::vector<uint8_t> AttServer::write(const uint8_t* pdu, size_t length, bool with_response) {
    const uint16_t handle = get16(pdu + 1);
    const uint8_t* data = pdu + 3;
    const size_t n = length - 3;
    Attribute* a = mDatabase.find(handle);
    uint8_t result = a == nullptr ? uint8_t{kInvalidHandle} : check_write(*a, n, with_response);
    if (result == kOk) {
        if (busy())
            result = kUnlikelyError;  // a second request before the first was answered
        else
            result = store(*a, data, n, with_response);
    }
    // A command gets no answer whatever the result, and no pending state is recorded for it.
    if (!with_response)
        return {};
    if (result == AttDelegate::kPending) {
        mPendingWrite = true;
        mPendingOpcode = pdu[0];
        mPendingHandle = handle;
        // Copied, because the value is needed after this call has returned and data points into
        // the caller's PDU.
        mPendingValue.assign(data, data + n);
        return {};
    }
    if (result != kOk)
        return error_response(pdu[0], handle, result);
    return {kWriteRsp};
}

// Answers the read left pending by read(). The value must already begin at the offset that
// on_read() was given, since none is skipped here; it is cut to the MTU and not stored in the
// database. Without a pending read, as on a second completion, the result is empty.
std::vector<uint8_t> AttServer::complete_read(uint8_t error, const uint8_t* value, size_t length) {
    if (!mPendingRead)
        return {};
    mPendingRead = false;
    if (error != kOk)
        return error_response(mPendingOpcode, mPendingHandle, error);
    std::vector<uint8_t> out = {mPendingOpcode == kReadBlobReq ? kReadBlobRsp : kReadRsp};
    put(out, value, std::min<size_t>(length, mMtu - 1u));
    return out;
}

// Answers the write left pending by write() or execute_write(). On success the remembered value is
// stored now, and for a CCCD the delegate is told only at this point; on an error the database
// keeps its old value.
std::vector<uint8_t> AttServer::complete_write(uint8_t error) {
    if (!mPendingWrite)
        return {};
    mPendingWrite = false;
    if (error != kOk)
        return error_response(mPendingOpcode, mPendingHandle, error);
    if (Attribute* a = mDatabase.find(mPendingHandle)) {
        a->value = mPendingValue;
        if (a->type.is16(kUuidCccd))
            mDelegate.on_cccd(a->handle, get16(a->value.data()));
    }
    // The remembered opcode decides which response the client is waiting for.
    if (mPendingOpcode == kExecuteWriteReq)
        return {kExecuteWriteRsp};
    return {kWriteRsp};
}

std::vector<uint8_t> AttServer::prepare_write(const uint8_t* pdu, size_t length) {
    const uint16_t handle = get16(pdu + 1);
    const uint16_t offset = get16(pdu + 3);
    Attribute* a = mDatabase.find(handle);
    if (a == nullptr)
        return error_response(pdu[0], handle, kInvalidHandle);
    // The final length is not known until all parts are joined, so this asks with length 0 and
    // disregards a length error. Permission, property and encryption errors are still reported at
    // once.
    const uint8_t denied = check_write(*a, 0, true);
    if (denied != kOk && denied != kInvalidAttributeValueLength)
        return error_response(pdu[0], handle, denied);
    size_t queued = 0;
    for (const Prepared& p : mPrepared)
        queued += p.data.size();
    // The five bytes taken off are opcode, handle and offset, so only value bytes count towards
    // the limit. The limits cover the whole queue, whichever attributes its parts are for.
    if (mPrepared.size() == kMaxPreparedWrites || queued + length - 5 > kMaxPreparedBytes)
        return error_response(pdu[0], handle, kPrepareQueueFull);
    mPrepared.push_back({handle, offset, std::vector<uint8_t>(pdu + 5, pdu + length)});
    // The response echoes the request, so that the client can check what was queued.
    std::vector<uint8_t> out(pdu, pdu + length);
    out[0] = kPrepareWriteRsp;
    return out;
}

std::vector<uint8_t> AttServer::execute_write(const uint8_t* pdu, size_t) {
    std::vector<Prepared> queue;
    // Taking the queue out first empties it on every path, so a cancelled or failed execution
    // leaves no parts behind for the next one.
    queue.swap(mPrepared);
    if (pdu[1] == 0x00 || queue.empty())
        return {kExecuteWriteRsp};  // cancelled, or nothing to write
    if (pdu[1] != 0x01)
        return error_response(pdu[0], 0, kInvalidPdu);
    // All parts belong to one attribute and join without gaps; else nothing is written.
    const uint16_t handle = queue.front().handle;
    std::vector<uint8_t> value;
    for (const Prepared& p : queue) {
        if (p.handle != handle)
            return error_response(pdu[0], p.handle, kUnlikelyError);
        if (p.offset > value.size())
            return error_response(pdu[0], p.handle, kInvalidOffset);
        // A part may overlap what is already joined: the value is cut back to the part's offset
        // and continues with its data. After 18 bytes, a part of 4 at offset 10 leaves 14, and one
        // at offset 20 is refused as a gap. The first part must therefore start at 0.
        value.resize(p.offset);
        value.insert(value.end(), p.data.begin(), p.data.end());
    }
    // Checked again with the joined length, which prepare_write() could not know; encryption may
    // also have changed since the parts were queued.
    Attribute* a = mDatabase.find(handle);
    const uint8_t denied =
        a == nullptr ? uint8_t{kInvalidHandle} : check_write(*a, value.size(), true);
    if (denied != kOk)
        return error_response(pdu[0], handle, denied);
    const uint8_t result =
        busy() ? uint8_t{kUnlikelyError} : store(*a, value.data(), value.size(), true);
    if (result == AttDelegate::kPending) {
        mPendingWrite = true;
        mPendingOpcode = kExecuteWriteReq;
        mPendingHandle = handle;
        mPendingValue = value;
        return {};
    }
    if (result != kOk)
        return error_response(pdu[0], handle, result);
    return {kExecuteWriteRsp};
}

// Builds a notification, or returns false and leaves pdu alone when the handle is unknown, has no
// CCCD, lacks the notify property or the client has not set bit 0. The value is cut to the MTU
// less 3, 20 bytes at 23, and is not written to the database. Two bytes of the CCCD are read, so
// its value must hold two from the start.
bool AttServer::notification(uint16_t handle, const uint8_t* value, size_t length,
                             std::vector<uint8_t>& pdu) {
    Attribute* a = mDatabase.find(handle);
    Attribute* cccd = cccd_of(handle);
    if (a == nullptr || cccd == nullptr || (a->properties & kPropNotify) == 0 ||
        (get16(cccd->value.data()) & 0x0001) == 0)
        return false;
    pdu = {kHandleValueNtf};
    put16(pdu, handle);
    put(pdu, value, std::min<size_t>(length, mMtu - 3u));
    return true;
}

// Works as notification() does, but needs the indicate property and bit 1 of the CCCD, and allows
// one indication at a time. After a success, further calls return false until the client's
// confirmation reaches handle() or reset() is called.
bool AttServer::indication(uint16_t handle, const uint8_t* value, size_t length,
                           std::vector<uint8_t>& pdu) {
    Attribute* a = mDatabase.find(handle);
    Attribute* cccd = cccd_of(handle);
    if (mIndicationOutstanding || a == nullptr || cccd == nullptr ||
        (a->properties & kPropIndicate) == 0 || (get16(cccd->value.data()) & 0x0002) == 0)
        return false;
    pdu = {kHandleValueInd};
    put16(pdu, handle);
    put(pdu, value, std::min<size_t>(length, mMtu - 3u));
    mIndicationOutstanding = true;
    return true;
}

// Forgets what belongs to one connection without calling the delegate. A completion that arrives
// afterwards finds no pending request and yields an empty vector. Attribute values, those of the
// CCCDs included, are not touched here.
void AttServer::reset() {
    mIndicationOutstanding = false;
    mPendingWrite = false;
    mPendingRead = false;
    mPrepared.clear();
    mMtu = kDefaultMtu;
    mEncrypted = false;
}

}  // namespace vesk_nwp::ble
