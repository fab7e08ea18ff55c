// The simulated processor's BLE host on a controller reached over HCI: it initialises the
// controller, advertises from a random static address, accepts one central as a peripheral,
// carries L2CAP's fixed channels over ACL (with the controller's buffer flow control), serves
// ATT from its GATT database and runs the security manager. Without a controller the radio is
// silent. All state is behind one lock; events are called on the host's reader thread with it
// held (they may call back in).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "att_server.h"
#include "gatt_database.h"
#include "hci_transport.h"
#include "smp.h"

namespace vesk_nwp::ble {

// The connection's link-layer state as the controller reported it.
struct BleLink {
    BleAddress peer;         // as the controller saw it (a private address unresolved)
    BleAddress local_rpa{};  // the controller's own resolvable addresses, zero without
    BleAddress peer_rpa{};
    uint16_t interval = 0;  // 1.25 ms units
    uint16_t latency = 0;
    uint16_t timeout = 0;  // 10 ms units
    uint8_t clock_accuracy = 0;
};

struct BleHostEvents {
    // Whether to keep a new connection (the host's own accept list): refused ones are
    // disconnected and reported no further.
    std::function<bool(const BleAddress& peer)> accept;
    std::function<void(const BleAddress& peer)> connected;
    std::function<void(uint8_t reason)> disconnected;
    std::function<void(uint16_t mtu)> mtu_changed;
    // A value write; AttDelegate's rules for the result.
    std::function<uint8_t(uint16_t handle, const uint8_t* data, size_t length, bool with_response)>
        write;
    std::function<void(uint16_t handle, uint16_t value)> cccd;
    // The outstanding indication ended: confirmed by the central (status 0), or the link went
    // before it was (the disconnection reason).
    std::function<void(uint16_t status)> indication_confirmed;
    // A central asks for pairing: answer with respond_pairing.
    std::function<void()> pairing_requested;
    std::function<void(const SmpKeys& keys)> paired;
    std::function<void(uint8_t reason)> pairing_failed;
    std::function<void()> encrypted;
    // A reconnecting central starts encryption: the stored LTK (least significant octet first),
    // or none to refuse.
    std::function<std::optional<Key128>(uint16_t ediv, uint64_t rand)> bonded_ltk;
    // Set in place of bonded_ltk: the owner answers later through reply_ltk.
    std::function<void(uint16_t ediv, uint64_t rand)> ltk_requested;
    std::function<void(uint8_t tx_phy, uint8_t rx_phy)> phy_updated;
    std::function<void(uint16_t tx_octets, uint16_t tx_time, uint16_t rx_octets, uint16_t rx_time)>
        data_length_changed;
    std::function<void(uint16_t interval, uint16_t latency, uint16_t timeout)> connection_updated;
    std::function<void(const uint8_t (&features)[8])> remote_features;
    // A Read (Blob) Request of a deferred attribute: answer with complete_read.
    std::function<uint8_t(uint16_t handle, uint16_t offset, bool blob)> read;
    // Every ACL packet queued for the controller has been taken.
    std::function<void()> acl_drained;
    // The link is gone: whether the central's subscriptions outlive it (a bonded central's do).
    std::function<bool()> keep_subscriptions;
};

class BleHost : public AttDelegate {
  public:
    explicit BleHost(BleHostEvents events);
    ~BleHost() override;
    BleHost(const BleHost&) = delete;
    BleHost& operator=(const BleHost&) = delete;

    // Connects to the controller (tcp:HOST:PORT or unix:PATH), initialises it and starts the
    // reader thread. identity: our random static address (least significant octet first).
    bool start(const std::string& transport, const BleAddress& identity, const Key128& irk,
               std::string& error);
    void stop();

    // Built before advertising; not changed while a central is connected.
    GattDatabase& database() { return mDatabase; }
    // The database under the host's lock, for changes while the host runs.
    template <typename F>
    auto with_database(F&& f) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return f(mDatabase);
    }
    bool running() {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return mRunning;
    }
    const BleAddress& address() const { return mIdentity; }
    // The identity key distributed in later pairings (least significant octet first).
    void set_irk(const Key128& irk);
    // The random address the controller advertises from (and SMP's local address).
    bool set_random_address(const BleAddress& address);

    // Advertising and scan response data (at most 31 octets each), connectable, undirected.
    bool set_advertising_data(const std::vector<uint8_t>& advertising,
                              const std::vector<uint8_t>& scan_response, uint16_t interval_ms);
    // The parts of it: intervals in 0.625 ms units, own address type as HCI takes it.
    bool set_advertising_parameters(uint16_t min_units, uint16_t max_units, uint8_t own_type,
                                    uint8_t channel_map);
    bool set_advertising_payload(const std::vector<uint8_t>& advertising,
                                 const std::vector<uint8_t>& scan_response);
    bool start_advertising();
    bool stop_advertising();

    bool connected();
    // One packet from the controller (H4 type, then the packet) as the reader thread takes it.
    void handle_packet(uint8_t type, const std::vector<uint8_t>& packet);
    void disconnect(uint8_t reason);
    bool respond_pairing(uint8_t io_capability, bool mitm);
    bool notify(uint16_t handle, const std::vector<uint8_t>& value);
    bool indicate(uint16_t handle, const std::vector<uint8_t>& value);
    void complete_write(uint8_t error);
    void complete_read(uint8_t error, const uint8_t* value, size_t length);
    // The answer to ltk_requested: the key (least significant octet first) or none.
    bool reply_ltk(const std::optional<Key128>& ltk);
    bool write_pending();
    bool read_pending();
    // A Security Request to the central.
    bool request_pairing(uint8_t auth_req);
    bool set_phy(uint8_t tx_phys, uint8_t rx_phys, uint16_t options);
    bool set_data_length(uint16_t tx_octets, uint16_t tx_time);
    uint16_t mtu();
    std::optional<BleLink> link();
    // The key the link is encrypted with (least significant octet first), once it is.
    std::optional<Key128> link_key();
    // The central's Pairing Request (7 octets, code first), or none.
    std::optional<std::array<uint8_t, 7>> pairing_request();
    bool indication_outstanding();
    // Every CCCD back to 0 (subscriptions kept for a central that is not the one connecting).
    void clear_subscriptions();
    // Octets of ACL data waiting for a controller buffer.
    size_t acl_backlog();

  private:
    struct Connection {
        uint16_t handle = 0;
        BleAddress peer;
        std::unique_ptr<AttServer> att;
        std::unique_ptr<SmpResponder> smp;
        std::vector<uint8_t> rx;  // an L2CAP frame being reassembled
        bool paired_reported = false;
        bool rejected = false;  // refused by accept: waits for its disconnection
        bool ltk_waiting = false;
        std::optional<Key128> ltk;          // given to the controller last
        BleLink link;
    };

    uint8_t on_write(uint16_t handle, const uint8_t* data, size_t length,
                     bool with_response) override;
    void on_cccd(uint16_t handle, uint16_t value) override;
    void on_mtu(uint16_t mtu) override;
    void on_confirm() override;
    uint8_t on_read(uint16_t handle, uint16_t offset, bool blob) override;
    void on_connection(const uint8_t* p, size_t length, bool enhanced);

    bool command_sync(uint16_t opcode, const std::vector<uint8_t>& params,
                      std::vector<uint8_t>* result);
    void command(uint16_t opcode, const std::vector<uint8_t>& params);
    void send_l2cap(uint16_t cid, const std::vector<uint8_t>& payload);
    void flush_acl();
    void run();
    void on_event(const std::vector<uint8_t>& event);
    void on_le_event(const uint8_t* p, size_t length);
    void on_acl(const std::vector<uint8_t>& packet);
    void on_l2cap(uint16_t cid, const uint8_t* p, size_t length);
    void after_smp();

    BleHostEvents mEvents;
    std::recursive_mutex mMutex;
    HciTransport mTransport;
    std::thread mThread;
    bool mRunning = false;
    GattDatabase mDatabase;
    BleAddress mIdentity;
    BleAddress mRandomAddress;  // advertised from
    Key128 mIrk{};
    uint16_t mAclMaxLength = 27;  // controller's ACL buffers
    uint16_t mAclFree = 1;
    std::vector<std::vector<uint8_t>> mAclQueue;  // packets waiting for a buffer
    std::unique_ptr<Connection> mConnection;
};

}  // namespace vesk_nwp::ble
