// The ATT server of one connection over a GattDatabase: every request gets exactly one
// response (the answer or an Error Response), commands and confirmations get none. Value
// writes go to a delegate that confirms now, later (complete_write) or refuses with an ATT
// error. Notifications and indications are built here: only when the CCCD enables them and the
// properties allow, cut to ATT_MTU - 3, one indication outstanding. Not thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "att.h"
#include "gatt_database.h"

namespace vesk_nwp::ble {

class AttDelegate {
  public:
    // Not an ATT error: the write is confirmed later through complete_write.
    static constexpr uint8_t kPending = 0xFF;

    virtual ~AttDelegate() = default;
    // A value write that passed the server's checks; with_response false for a Write Command
    // (whose result is not reported). att::kOk stores the value now.
    virtual uint8_t on_write(uint16_t handle, const uint8_t* data, size_t length,
                             bool with_response) = 0;
    // A Read or Read Blob Request of a deferred attribute: answered later through
    // complete_read (kPending), from the stored value (att::kOk) or with an ATT error.
    virtual uint8_t on_read(uint16_t handle, uint16_t offset, bool blob) {
        (void)handle;
        (void)offset;
        (void)blob;
        return att::kReadNotPermitted;
    }
    virtual void on_cccd(uint16_t handle, uint16_t value) {
        (void)handle;
        (void)value;
    }
    virtual void on_mtu(uint16_t mtu) { (void)mtu; }
    // The central confirmed the outstanding indication.
    virtual void on_confirm() {}
};

class AttServer {
  public:
    static constexpr size_t kMaxPreparedWrites = 16;
    static constexpr size_t kMaxPreparedBytes = 512;

    AttServer(GattDatabase& database, AttDelegate& delegate)
        : mDatabase(database), mDelegate(delegate) {}

    // Values, and CCCDs, need an encrypted link.
    void set_encrypted(bool encrypted) { mEncrypted = encrypted; }
    bool encrypted() const { return mEncrypted; }
    uint16_t mtu() const { return mMtu; }

    // One PDU from the central; the response to send (empty: none).
    std::vector<uint8_t> handle(const uint8_t* pdu, size_t length);
    // The answer to the pending write: its Write Response, or an Error Response for error.
    // Empty when no write is pending.
    std::vector<uint8_t> complete_write(uint8_t error);
    bool write_pending() const { return mPendingWrite; }
    // The answer to the pending read: its Read (Blob) Response with value cut to ATT_MTU - 1,
    // or an Error Response for error. Empty when no read is pending.
    std::vector<uint8_t> complete_read(uint8_t error, const uint8_t* value, size_t length);
    bool read_pending() const { return mPendingRead; }

    // A Handle Value Notification or Indication of value (cut to ATT_MTU - 3); false, with
    // nothing built, when the CCCD or the properties do not allow it or (indications) one is
    // outstanding.
    bool notification(uint16_t handle, const uint8_t* value, size_t length,
                      std::vector<uint8_t>& pdu);
    bool indication(uint16_t handle, const uint8_t* value, size_t length,
                    std::vector<uint8_t>& pdu);
    bool indication_outstanding() const { return mIndicationOutstanding; }
    // The link is gone: the outstanding indication and any prepared writes are dropped.
    void reset();

  private:
    std::vector<uint8_t> exchange_mtu(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> find_information(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> find_by_type_value(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> read_by_type(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> read(const uint8_t* pdu, size_t length, bool blob);
    std::vector<uint8_t> read_by_group_type(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> write(const uint8_t* pdu, size_t length, bool with_response);
    std::vector<uint8_t> prepare_write(const uint8_t* pdu, size_t length);
    std::vector<uint8_t> execute_write(const uint8_t* pdu, size_t length);
    uint8_t check_read(const Attribute& a) const;
    uint8_t check_write(const Attribute& a, size_t length, bool with_response) const;
    uint8_t store(Attribute& a, const uint8_t* data, size_t length, bool with_response);
    Attribute* cccd_of(uint16_t value_handle);
    bool busy() const { return mPendingWrite || mPendingRead; }

    GattDatabase& mDatabase;
    AttDelegate& mDelegate;
    uint16_t mMtu = att::kDefaultMtu;
    bool mEncrypted = false;
    bool mIndicationOutstanding = false;
    bool mPendingWrite = false;
    bool mPendingRead = false;
    uint8_t mPendingOpcode = 0;   // the request the pending answer belongs to
    uint16_t mPendingHandle = 0;  // of the pending write or read
    std::vector<uint8_t> mPendingValue;
    struct Prepared {
        uint16_t handle;
        uint16_t offset;
        std::vector<uint8_t> data;
    };
    std::vector<Prepared> mPrepared;
};

}  // namespace vesk_nwp::ble
