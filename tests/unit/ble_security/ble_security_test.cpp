// The bond record on the NVM service over the simulated flash store, the address resolution it
// sets up on a fake processor, and the worker's pairing events that make and use the bond.
#include "applications/services/ble/worker/device/ble_security.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/ble/service/ble_characteristic.h"
#include "applications/services/ble/service/ble_service.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/nvm/nvm.h"
#include "ble_fake_nwp.h"
#include "ble_worker_rig.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_hal/random.h"
#include "vesk_host_kernel.h"
#include "vesk_nvm_control.h"

namespace {

using Bytes = std::vector<uint8_t>;
using firmware_env::run_in_task;

// One version byte, one padding byte, the 80-byte keys event and the 36-byte encryption event: 1 +
// 1 + 80 + 36 = 118. It is written as a number, so a change to either event struct that alters
// what gets stored fails here.
constexpr size_t RECORD_SIZE = 118;

// Shared by the BleSecurity tests and set again in each SetUp. The pairing tests further down go
// through the rig's own pointer instead.
Nvm* nvm = nullptr;

void start_nvm_once() {
    nvm = ble_rig::start_nvm();
}

// Counts up from seed and wraps at 256 through the cast, so bytes stay distinct for sizes up to
// 256. A field copied from the wrong offset then shows up as a wrong value.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = static_cast<uint8_t>(seed + i);
    }
    return b;
}

// The keys and encryption events of a pairing, every byte distinct.
rsi_bt_event_le_security_keys_t sample_keys() {
    // The struct is filled as raw bytes, so byte n holds 0x10 + n: local_irk, at offset 6, starts
    // with 0x16. The 80 bytes run from 0x10 to 0x5F and do not overlap those of the encryption
    // event.
    rsi_bt_event_le_security_keys_t keys;
    const Bytes b = pattern(sizeof keys, 0x10);
    memcpy(&keys, b.data(), sizeof keys);
    return keys;
}

// Byte n holds 0x80 + n, so the 36 bytes run from 0x80 to 0xA3. With no value in common with
// sample_keys(), a field taken from the wrong event cannot compare equal by chance.
rsi_bt_event_encryption_enabled_t sample_encryption() {
    rsi_bt_event_encryption_enabled_t record;
    const Bytes b = pattern(sizeof record, 0x80);
    memcpy(&record, b.data(), sizeof record);
    return record;
}

class BleSecurity : public testing::Test {
  protected:
    // Each test starts with no stored bond and no recorded processor calls, because the tests
    // count calls exactly and look for an empty store. The result of the delete is ignored: there
    // may be no object yet.
    void SetUp() override {
        start_nvm_once();
        ASSERT_NE(nvm, nullptr);
        ble_fake_nwp::reset();
        run_in_task([] { nvm_delete(nvm, NvmKeyBlePairingData); });
    }

    // Reads the raw object past the code under test. An empty result stands for no object. The
    // buffer is sized from what nvm_exists reports, so an object of unexpected length comes back
    // whole and the caller can check its size.
    Bytes stored() {
        Bytes out;
        run_in_task([&] {
            size_t size = 0;
            if (nvm_exists(nvm, NvmKeyBlePairingData, &size)) {
                out.resize(size);
                EXPECT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, out.data(), size));
            }
        });
        return out;
    }

    // Puts bytes in place without going through ble_security_save_data, which is how objects of
    // the wrong size get there. A failed ASSERT inside the lambda marks the test as failed but
    // leaves only the lambda.
    void store(const Bytes& bytes) {
        run_in_task(
            [&] { ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bytes.data(), bytes.size())); });
    }

    // A bond as a pairing leaves it, saved.
    Bytes save_sample() {
        // The record is built, saved and freed within one task. A test that allocates a new record
        // afterwards can therefore get the bond only from the store, not from memory left over
        // here.
        run_in_task([] {
            BleSecurityData* security = ble_security_alloc();
            const rsi_bt_event_le_security_keys_t keys = sample_keys();
            const rsi_bt_event_encryption_enabled_t record = sample_encryption();
            ble_security_set_rpa_data(security, &keys);
            ble_security_set_pairing_data(security, &record);
            EXPECT_TRUE(ble_security_save_data(security));
            ble_security_free(security);
        });
        return stored();
    }
};

// One row ties a stretch of the stored record to the stretch of the event it is copied from. The
// name is printed when the comparison fails.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
    size_t source_offset;  // where it sits in its event record
    bool from_keys;        // the keys event, else the encryption event
};

// The stored layout, field by field.
const Field RECORD_FIELDS[] = {
    {"dev_addr", 2, 6, 0, true},
    {"local_irk", 8, 16, 6, true},
    {"remote_irk", 24, 16, 22, true},
    {"remote_ediv", 40, 2, 38, true},
    {"remote_rand", 42, 16, 40, true},
    {"remote_ltk", 58, 16, 56, true},
    {"Identity_addr_type", 74, 1, 72, true},
    {"Identity_addr", 75, 6, 73, true},
    {"keys_dev_addr_type", 81, 1, 79, true},
    {"enc_dev_addr", 82, 6, 0, false},
    {"enabled", 88, 1, 6, false},
    {"sc_enable", 89, 1, 7, false},
    {"localediv", 90, 2, 8, false},
    {"localrand", 92, 8, 10, false},
    {"localltk", 100, 16, 18, false},
    {"enc_dev_addr_type", 116, 1, 34, false},
    {"padding", 117, 1, 35, false},
};

// Bytes 0 and 1 are checked by hand, and the table covers 2 to 117 without a gap. A keys field
// lies at its source offset plus 2, an encryption field at its source offset plus 82: remote_ltk
// is 56 + 2 = 58, localltk is 18 + 82 = 100. Moving a field makes bonds already on flash
// unreadable in their old meaning, so this layout has to hold.
TEST_F(BleSecurity, SavedRecordIsTheWhole118BytesInTheStoredLayout) {
    const Bytes record = save_sample();
    ASSERT_EQ(record.size(), RECORD_SIZE);
    EXPECT_EQ(record[0], 1) << "version";
    EXPECT_EQ(record[1], 0) << "padding";
    const Bytes keys = pattern(80, 0x10);
    const Bytes encryption = pattern(36, 0x80);
    for (const Field& f : RECORD_FIELDS) {
        const Bytes& source = f.from_keys ? keys : encryption;
        EXPECT_EQ(
            Bytes(record.begin() + f.offset, record.begin() + f.offset + f.size),
            Bytes(source.begin() + f.source_offset, source.begin() + f.source_offset + f.size))
            << f.name;
    }
}

// Follows a bond from flash to the processor. A newly allocated record is not paired;
// ble_security_init loads the object and then sets up address resolution from it, and both effects
// are checked, the first in memory and the second in the recorded calls.
TEST_F(BleSecurity, StoredBondLoadsWithItsKeysAndCountsAsPaired) {
    save_sample();
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_FALSE(ble_security_pairing_present(security));
        EXPECT_TRUE(ble_security_init(security));
        EXPECT_TRUE(ble_security_pairing_present(security));
        const rsi_bt_event_encryption_enabled_t expected = sample_encryption();
        EXPECT_EQ(memcmp(ble_security_get_pairing_data(security), &expected, sizeof expected), 0);
        ble_security_free(security);
    });
    // The stored local IRK goes to the processor, the bonded central onto the resolving list.
    const rsi_bt_event_le_security_keys_t keys = sample_keys();
    const auto irk = ble_fake_nwp::calls("set_local_irk");
    ASSERT_EQ(irk.size(), 1u);
    EXPECT_EQ(irk[0].data, Bytes(keys.local_irk, keys.local_irk + 16));
    const auto added = ble_fake_nwp::calls("resolvlist");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].a, RSI_BLE_RESOLVLIST_ADD);
    EXPECT_EQ(added[0].b, keys.Identity_addr_type);
    EXPECT_EQ(added[0].address, Bytes(keys.Identity_addr, keys.Identity_addr + 6));
    // The resolving list entry takes 32 bytes, the central's IRK first and the local one second.
    // In the samples that is 0x26 to 0x35 followed by 0x16 to 0x25, so swapped keys would fail.
    Bytes both(keys.remote_irk, keys.remote_irk + 16);
    both.insert(both.end(), keys.local_irk, keys.local_irk + 16);
    EXPECT_EQ(added[0].data, both);
    const auto privacy = ble_fake_nwp::calls("set_privacy_mode");
    ASSERT_EQ(privacy.size(), 1u);
    EXPECT_EQ(privacy[0].c, 0u) << "network privacy mode";
}

struct BadObject {
    const char* name;
    size_t size;  // 0: none stored
    const char* warning;
};

class BleSecurityBadObject : public BleSecurity, public testing::WithParamInterface<BadObject> {};

// A missing object and one of the wrong size must end the same way: init returns false, the record
// stays at its defaults and the processor still gets a local IRK, but no resolving list entry.
TEST_P(BleSecurityBadObject, IsReportedAndTreatedAsNoBond) {
    if (GetParam().size != 0) {
        // With seed 0x40 the byte at offset 100 is 0x40 + 100 = 0xA4. Code that accepted the
        // object in spite of its size would find a key there and report a pairing.
        store(pattern(GetParam().size, 0x40));  // a non-zero key where localltk would be
    }
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_FALSE(ble_security_init(security));
        EXPECT_FALSE(ble_security_pairing_present(security));
        // The pattern's first byte is 0x40, so a version still at 1 shows that the rejected bytes
        // have not been left in the record.
        EXPECT_EQ(security->version, 1);
        ble_security_free(security);
    });
    EXPECT_NE(log.text().find(GetParam().warning), std::string::npos) << log.text();
    // No bond: a fresh IRK, nobody to resolve.
    EXPECT_EQ(ble_fake_nwp::calls("set_local_irk").size(), 1u);
    EXPECT_TRUE(ble_fake_nwp::calls("resolvlist").empty());
}

// 117 and 119 lie on either side of 118, so the size has to match exactly; neither a minimum nor a
// maximum alone would pass both cases.
INSTANTIATE_TEST_SUITE_P(
    Objects, BleSecurityBadObject,
    testing::Values(BadObject{"Missing", 0, "Security data missing"},
                    BadObject{"OneByteShort", 117, "Wrong entity size 117 != 118"},
                    BadObject{"OneByteLong", 119, "Wrong entity size 119 != 118"}),
    firmware_env::CaseName());

// Deleting has to clear both copies, the object on flash and the record in memory. If the record
// kept its key, the device would go on counting as paired until the next load.
TEST_F(BleSecurity, DeleteRemovesTheObjectAndZeroesTheRecord) {
    save_sample();
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        ASSERT_TRUE(ble_security_load_data(security));
        EXPECT_TRUE(ble_security_delete_data(security));
        EXPECT_FALSE(ble_security_pairing_present(security));
        // The cleared record is not all zero: the version goes back to 1, which leaves it in the
        // state of a record that has not been paired yet.
        BleSecurityData zero{};
        zero.version = 1;
        EXPECT_EQ(memcmp(security, &zero, sizeof zero), 0);
        // Nothing left to delete.
        EXPECT_FALSE(ble_security_delete_data(security));
        ble_security_free(security);
    });
    EXPECT_TRUE(stored().empty());
}

// The call serves twice: it names the processor function that is made to fail, and the one that
// must be the last recorded.
struct FailingStep {
    const char* name;
    const char* call;
    const char* warning;
};

class BleSecurityRpaFailure : public BleSecurity,
                              public testing::WithParamInterface<FailingStep> {};

// ble_security_rpa_enable makes several processor calls in turn and must give up at the first that
// fails. Checking that the failing call is the last one recorded proves that no later step ran on
// a half-configured processor.
TEST_P(BleSecurityRpaFailure, StopsAtTheStepWithItsStatusAndReportsFalse) {
    // The scripted status -2 appears in the log as its 32-bit two's complement, 0xfffffffe, which
    // is what the expected warnings contain.
    ble_fake_nwp::script_next(GetParam().call, {-2});
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        const rsi_bt_event_le_security_keys_t keys = sample_keys();
        ble_security_set_rpa_data(security, &keys);
        EXPECT_FALSE(ble_security_rpa_enable(security));
        ble_security_free(security);
    });
    EXPECT_NE(log.text().find(GetParam().warning), std::string::npos) << log.text();
    EXPECT_EQ(ble_fake_nwp::names().back(), GetParam().call);
}

// There is one case for each call that can fail. The last two texts include the position of the
// logging code in its source, so moving that code means updating the strings here.
INSTANTIATE_TEST_SUITE_P(
    Steps, BleSecurityRpaFailure,
    testing::Values(
        FailingStep{"ListSize", "get_resolving_list_size",
                    "Failed to get resolving list size: 0xfffffffe"},
        FailingStep{"ResolvingList", "resolvlist", "rsi_ble_resolvlist status: 0xfffffffe"},
        FailingStep{"Resolution", "set_addr_resolution_enable", "line 271 -> status: 0xfffffffe"},
        FailingStep{"PrivacyMode", "set_privacy_mode", "line 279 -> status: 0xfffffffe"}),
    firmware_env::CaseName());

// Disabling makes three calls in a fixed order: resolution off, list cleared, new local IRK. The
// separate ble_security_generate_and_set_irk adds the fourth, which gives two generated keys to
// compare.
TEST_F(BleSecurity, DisableTurnsResolutionOffClearsTheListAndGivesAFreshIrk) {
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_TRUE(ble_security_rpa_disable(security));
        ble_security_generate_and_set_irk();
        ble_security_free(security);
    });
    EXPECT_EQ(ble_fake_nwp::names(),
              (std::vector<std::string>{"set_addr_resolution_enable", "resolvlist", "set_local_irk",
                                        "set_local_irk"}));
    const auto calls = ble_fake_nwp::calls();
    EXPECT_EQ(calls[0].a, 0u);
    EXPECT_EQ(calls[1].a, RSI_BLE_RESOLVLIST_CLEAR);
    // The clear command takes the same 32 bytes of key space as an add, remote and local IRK, here
    // all zero.
    EXPECT_EQ(calls[1].data, Bytes(32, 0));
    // Each key is new.
    EXPECT_NE(calls[2].data, calls[3].data);
    // Two keys that differ could still include an empty one, so the first is also checked against
    // 16 zero bytes.
    EXPECT_NE(calls[2].data, Bytes(16, 0));
    EXPECT_NE(log.text().find("RPA disabled"), std::string::npos);
}

// --- Pairing on the worker -----------------------------------------------------------------------

class BlePairing : public testing::Test {
  protected:
    // Cleaning on both sides keeps a test from inheriting a link or a bond, and from leaving one
    // to the next test when it ends early on a failed ASSERT.
    void SetUp() override { ble_rig::clean_slate(); }
    void TearDown() override { ble_rig::clean_slate(); }

    // Plays the processor reporting that the central wants to pair. spawn hands the event to the
    // worker and barrier waits until it has been dealt with, so callers can check the outcome
    // straight away. The auth_req value is 0x01 | 0x08; the man-in-the-middle bit, 0x04, is left
    // clear.
    static void pairing_request() {
        rsi_bt_event_smp_resp_t request{};
        memcpy(request.dev_addr, ble_rig::CENTRAL, 6);
        request.io_cap = 3;
        request.auth_req = 0x09;  // bonding, Secure Connections
        request.min_req_key_size = 16;
        ble_rig::spawn(BleIncomingNwpEventTypeSmpResponse, request);
        ble_rig::barrier();
    }
    // The request of a central that starts encryption with a key it already holds. The worker
    // answers with the stored key or refuses, depending on whether there is a bond.
    static void ltk_request() {
        rsi_bt_event_le_ltk_request_t request{};
        memcpy(request.dev_addr, ble_rig::CENTRAL, 6);
        ble_rig::spawn(BleIncomingNwpEventTypeSmpLtkRequest, request);
        ble_rig::barrier();
    }
    static void keys() {
        ble_rig::spawn(BleIncomingNwpEventTypeSmpSecurityKeys, ble_rig::security_keys());
        ble_rig::barrier();
    }
    // A whole bonding pairing as the processor reports it: request, encryption, then the keys
    // the central distributed over the encrypted link.
    static void pair() {
        pairing_request();
        ble_rig::encrypt();
        keys();
    }
    // Asks through the worker's public call rather than the store. The two can differ: a bond that
    // could not be written still counts while its connection lasts.
    static bool paired() {
        bool exists = false;
        firmware_env::run_in_task([&] { exists = ble_worker_pairing_exists(); });
        return exists;
    }
};

// A bond needs two events, the encryption record and the distributed keys, and is written only
// once both have arrived. The test looks at the store after each of them, then compares the record
// with the two events: bytes 2 to 81 are the keys, 82 to 117 the encryption.
TEST_F(BlePairing, JustWorksBondIsStoredWhole118BytesOnceEncryptionAndKeysAreIn) {
    ble_rig::connect();
    pairing_request();
    const auto response = ble_fake_nwp::calls("smp_pair_response");
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0].address, Bytes(ble_rig::CENTRAL, ble_rig::CENTRAL + 6));
    EXPECT_EQ(response[0].a, 3u) << "no input, no output";
    EXPECT_EQ(response[0].b, 0u) << "man-in-the-middle protection is not asked for";

    ble_rig::encrypt();
    EXPECT_TRUE(ble_rig::stored_bond().empty()) << "half a bond is not stored";
    EXPECT_FALSE(paired());

    keys();
    EXPECT_EQ(ble_fake_nwp::calls("resolvlist").size(), 1u);
    const Bytes bond = ble_rig::stored_bond();
    ASSERT_EQ(bond.size(), 118u);
    const rsi_bt_event_le_security_keys_t k = ble_rig::security_keys();
    const rsi_bt_event_encryption_enabled_t e = ble_rig::encryption_record();
    EXPECT_EQ(
        Bytes(bond.begin() + 2, bond.begin() + 82),
        Bytes(reinterpret_cast<const uint8_t*>(&k), reinterpret_cast<const uint8_t*>(&k) + 80));
    EXPECT_EQ(
        Bytes(bond.begin() + 82, bond.end()),
        Bytes(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + 36));
    EXPECT_TRUE(paired());
    // The tuning ran (only the processor's buffers: the central reported no features) and the
    // front-end learnt of the bonded central.
    ASSERT_TRUE(firmware_env::eventually([] { return !ble_rig::reports().empty(); }));
    EXPECT_TRUE(ble_rig::reports()[0].first);
    EXPECT_EQ(ble_rig::reports()[0].second, "C0:05:04:03:02:01");
}

// The two halves may arrive in either order. Here the keys come first, nothing is written, and the
// encryption event completes the bond. The local key at bytes 100 to 115 shows that the later
// event was merged in.
TEST_F(BlePairing, KeysBeforeTheEncryptionMakeTheSameBond) {
    ble_rig::connect();
    pairing_request();
    keys();
    EXPECT_TRUE(ble_rig::stored_bond().empty());
    ble_rig::encrypt();
    const Bytes bond = ble_rig::stored_bond();
    ASSERT_EQ(bond.size(), 118u);
    const rsi_bt_event_encryption_enabled_t e = ble_rig::encryption_record();
    EXPECT_EQ(Bytes(bond.begin() + 100, bond.begin() + 116), Bytes(e.localltk, e.localltk + 16));
    EXPECT_TRUE(paired());
}

// An encrypted link alone is not a bond. Without the keys event the record stays incomplete, so it
// must neither reach the store nor count as a pairing.
TEST_F(BlePairing, PairingWithoutBondingStoresNothing) {
    ble_rig::connect();
    pairing_request();
    ble_rig::encrypt();  // no keys: the central did not ask to bond
    EXPECT_TRUE(ble_rig::stored_bond().empty());
    EXPECT_FALSE(paired());
}

// The fake is reset after the first link has ended, so the calls counted belong to the
// reconnection alone. The worker must answer the key request from the bond and must not ask the
// central to pair again.
TEST_F(BlePairing, BondedCentralReconnectingGetsTheStoredKeyAndNoNewPairing) {
    ble_rig::connect();
    pair();
    ble_rig::disconnect();
    ble_fake_nwp::reset();
    ble_rig::connect();
    ltk_request();
    const auto reply = ble_fake_nwp::calls("ltk_req_reply");
    ASSERT_EQ(reply.size(), 1u);
    // enabled 1 | sc_enable 1 << 7 | 1
    EXPECT_EQ(reply[0].a, 0x81u);
    EXPECT_NE(reply[0].a & 1u, 0u);
    const rsi_bt_event_encryption_enabled_t e = ble_rig::encryption_record();
    EXPECT_EQ(reply[0].data, Bytes(e.localltk, e.localltk + 16));
    EXPECT_TRUE(ble_fake_nwp::calls("smp_pair_request").empty());
    // The capture starts after the key request, so the message found can only come from the
    // encryption event.
    firmware_env::LogCapture log;
    ble_rig::encrypt();
    EXPECT_NE(log.text().find("Encryption start with previously paired device"), std::string::npos);
}

// With no bond the worker sends a negative reply, flags 0 and no key, and then asks the central to
// pair. Without the second step the central would be left with a refusal and no way to go on.
TEST_F(BlePairing, UnknownCentralStartingEncryptionIsRefusedAndAskedToPair) {
    ble_rig::connect();
    ltk_request();
    const auto reply = ble_fake_nwp::calls("ltk_req_reply");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].a, 0u);
    EXPECT_TRUE(reply[0].data.empty());
    const auto request = ble_fake_nwp::calls("smp_pair_request");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].address, Bytes(ble_rig::CENTRAL, ble_rig::CENTRAL + 6));
}

// There is room for one bond. A pairing request from another address gets no pairing response,
// only a disconnection, and the stored 118 bytes stay as they were.
TEST_F(BlePairing, SecondCentralPairingWhileBondedIsDisconnected) {
    ble_rig::connect();
    pair();
    ble_rig::disconnect();
    ble_rig::connect(ble_rig::OTHER_CENTRAL);
    // Resetting after the connection leaves only the calls made in answer to the pairing request.
    ble_fake_nwp::reset();
    firmware_env::LogCapture log;
    rsi_bt_event_smp_resp_t request{};
    memcpy(request.dev_addr, ble_rig::OTHER_CENTRAL, 6);
    ble_rig::spawn(BleIncomingNwpEventTypeSmpResponse, request);
    ble_rig::barrier();
    EXPECT_NE(log.text().find("Device is paired, remove previous pairing!"), std::string::npos);
    const auto disconnects = ble_fake_nwp::calls("disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].address, Bytes(ble_rig::OTHER_CENTRAL, ble_rig::OTHER_CENTRAL + 6));
    EXPECT_TRUE(ble_fake_nwp::calls("smp_pair_response").empty());
    EXPECT_EQ(ble_rig::stored_bond().size(), 118u) << "the bond stays";
    ble_rig::disconnect(ble_rig::OTHER_CENTRAL);
}

// Encryption can be reported again on a link that is already up. The worker must not start the
// connection tuning a second time, leave the connected state or change the stored bond.
TEST_F(BlePairing, KeyRefreshIsASecondEncryptionThatChangesNothing) {
    ble_rig::connect();
    pair();
    const Bytes bond = ble_rig::stored_bond();
    firmware_env::LogCapture log;
    ble_rig::encrypt();
    EXPECT_EQ(ble_rig::state(), BleDeviceStateConnected);
    EXPECT_EQ(ble_rig::stored_bond(), bond);
    EXPECT_NE(log.text().find("Connection tuning already started"), std::string::npos);
}

// A failure after the pairing request ends the link with a single disconnect, and nothing of the
// unfinished pairing reaches the store.
TEST_F(BlePairing, FailedPairingDisconnectsAndStoresNothing) {
    ble_rig::connect();
    pairing_request();
    rsi_bt_event_smp_failed_t failed{};
    memcpy(failed.dev_addr, ble_rig::CENTRAL, 6);
    ble_rig::spawn(BleIncomingNwpEventTypeSmpPairingFailed, failed);
    ble_rig::barrier();
    EXPECT_EQ(ble_fake_nwp::calls("disconnect").size(), 1u);
    EXPECT_TRUE(ble_rig::stored_bond().empty());
}

// With no link to wait for, forgetting runs to its end inside the call: object deleted, resolving
// list cleared, local IRK replaced. The new IRK matters because the forgotten central still holds
// the old one.
TEST_F(BlePairing, ForgetWhileNotConnectedClearsTheBondAtOnce) {
    ble_rig::connect();
    pair();
    ble_rig::disconnect();
    ble_fake_nwp::reset();
    bool forgotten = false;
    firmware_env::run_in_task([&] { forgotten = ble_worker_forget_pairing(); });
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(ble_rig::stored_bond().empty());
    EXPECT_FALSE(paired());
    const auto cleared = ble_fake_nwp::calls("resolvlist");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].a, RSI_BLE_RESOLVLIST_CLEAR);
    EXPECT_EQ(ble_fake_nwp::calls("set_local_irk").size(), 1u) << "a fresh IRK";
}

// ble_worker_forget_pairing blocks until the central has gone, so it runs on a second thread while
// this one plays the processor. The fake only records the disconnect call; the event that lets the
// caller go on comes from ble_rig::disconnect().
TEST_F(BlePairing, ForgetWhileConnectedDisconnectsFirstAndClearsAtTheDisconnection) {
    ble_rig::connect();
    pair();
    ble_fake_nwp::reset();
    // Atomic because it is read while the caller is still running. The plain bool forgotten is
    // read only after join(), which orders the two threads.
    std::atomic<bool> done{false};
    bool forgotten = false;
    std::thread caller([&] {
        firmware_env::run_in_task([&] { forgotten = ble_worker_forget_pairing(); });
        done = true;
    });
    ASSERT_TRUE(
        firmware_env::eventually([] { return !ble_fake_nwp::calls("disconnect").empty(); }));
    EXPECT_EQ(ble_rig::stored_bond().size(), 118u) << "kept until the central has gone";
    EXPECT_FALSE(done);
    ble_rig::disconnect();
    caller.join();
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(ble_rig::stored_bond().empty());
    EXPECT_FALSE(paired());
}

// When the write fails, the bond lives in memory only: it counts as a pairing during this
// connection and is gone after the disconnection. The failure is logged and does not end the link.
TEST_F(BlePairing, BondThatCannotBeStoredServesTheRunningConnectionOnly) {
    // A directory where the object's file goes: the store's write fails as a worn flash would.
    const std::string object = vesk_nvm_object_path(NvmKeyBlePairingData);
    ASSERT_FALSE(object.empty());
    // The inner directory keeps the outer one from being empty, so a plain remove of the path
    // fails too and cannot clear the way for the write.
    std::filesystem::create_directories(object + "/in-the-way");
    firmware_env::LogCapture log;
    ble_rig::connect();
    pair();
    EXPECT_NE(log.text().find("Failed to save Security"), std::string::npos);
    EXPECT_TRUE(paired()) << "for this connection";
    ble_rig::disconnect();
    EXPECT_FALSE(paired());
    std::filesystem::remove_all(object);
    EXPECT_TRUE(ble_rig::stored_bond().empty());
}

// The manual tick has to be in place before the connection, so that the timeout starts on it and
// moves only when the test advances it. One tick counts as a millisecond here: 29990 must bring no
// disconnect, and the total must end between 30000 and 30010.
TEST_F(BlePairing, CentralThatNeverEncryptsIsDisconnected30sAfterItConnected) {
    ble_rig::ManualTick tick;
    ble_rig::connect();
    vesk_host_tick_advance(29990);
    ble_rig::barrier();
    EXPECT_TRUE(ble_fake_nwp::calls("disconnect").empty());
    uint32_t more = 0;
    // Single ticks find the moment of the disconnect, with a barrier after each so the worker can
    // act on it. The limit of 100 ends the loop if nothing happens; the total is then 30090 and
    // the upper check fails.
    while (ble_fake_nwp::calls("disconnect").empty() && more < 100) {
        vesk_host_tick_advance(1);
        more++;
        ble_rig::barrier();
    }
    EXPECT_GE(29990 + more, 30000u);
    EXPECT_LE(29990 + more, 30010u);
    const auto disconnects = ble_fake_nwp::calls("disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].address, Bytes(ble_rig::CENTRAL, ble_rig::CENTRAL + 6));
}

// Two ways to stop the timeout, each followed by 31000 ticks, more than the 30000 it runs for:
// encrypting in time, and leaving before it is due. ble_rig::disconnect is the central going away,
// not a call by the firmware, so the recorded list must stay empty to the end.
TEST_F(BlePairing, EncryptedCentralAndOneThatLeftInTimeAreNotDisconnected) {
    ble_rig::ManualTick tick;
    ble_rig::connect();
    ble_rig::encrypt();
    vesk_host_tick_advance(31000);
    ble_rig::barrier();
    ble_rig::disconnect();
    ble_rig::connect(ble_rig::OTHER_CENTRAL);
    ble_rig::disconnect(ble_rig::OTHER_CENTRAL);
    vesk_host_tick_advance(31000);
    ble_rig::barrier();
    EXPECT_TRUE(ble_fake_nwp::calls("disconnect").empty());
}

// --- The bonded central's subscriptions
// -----------------------------------------------------------

class BleSubscriptions : public BlePairing {
  protected:
    // One characteristic that notifies and one that indicates, so both CCCD values occur in these
    // tests: 0x0001 for notifications and 0x0002 for indications.
    static BleCharacteristicObject* hm10_tx() {
        return ble_service_get_char(ble_rig::rig().hm10, 1);  // notify
    }
    static BleCharacteristicObject* nordic_tx() {
        return ble_service_get_char(ble_rig::rig().nordic, 1);  // indicate
    }
    static uint16_t cccd(BleCharacteristicObject* c) {
        return ble_characteristic_get_cccd_handle(c);
    }
    static uint8_t subscribed(BleCharacteristicObject* c) {
        return ble_characteristic_get_cccd_value(c);
    }
    // The stored object as entries of handle and value, little-endian.
    static Bytes entry(uint16_t handle, uint16_t value) {
        return {static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    }
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }
    // As with the bond, an empty result means that there is no object. The tests rely on this,
    // since the last subscription going away must remove the object rather than leave an empty
    // one.
    static Bytes stored_cccds() {
        Bytes out;
        run_in_task([&] {
            size_t size = 0;
            if (nvm_exists(ble_rig::rig().nvm, NvmKeyBleCccdData, &size)) {
                out.resize(size);
                EXPECT_TRUE(nvm_read(ble_rig::rig().nvm, NvmKeyBleCccdData, out.data(), size));
            }
        });
        return out;
    }
    static void store_cccds(const Bytes& bytes) {
        run_in_task([&] {
            ASSERT_TRUE(
                nvm_write(ble_rig::rig().nvm, NvmKeyBleCccdData, bytes.data(), bytes.size()));
        });
    }
    // As a restart leaves the firmware: the bond and the stored object, no subscription in force.
    static void power_cycle() {
        run_in_task([] {
            ble_service_registry_reset_cccds(
                ble_device_get_registry(ble_rig::rig().worker->device));
        });
    }
    static std::vector<ble_fake_nwp::Call> restored() {
        return ble_fake_nwp::calls("set_local_att_value");
    }
    // Bonded, gone, and back with its key after a restart that found objects as given.
    static void bonded_central_returns(
        const Bytes& object, const uint8_t (&address)[6] = ble_rig::CENTRAL,
        const rsi_bt_event_encryption_enabled_t& record = ble_rig::encryption_record()) {
        // The order matters. Making a bond drops any stored subscriptions, so the object is put in
        // place only after pair(). The registry is cleared before the return, so a subscription
        // found later must come from the restore, and the reset leaves only the calls of the
        // second link.
        ble_rig::connect();
        pair();
        ble_rig::disconnect();
        power_cycle();
        store_cccds(object);
        ble_fake_nwp::reset();
        ble_rig::connect(address);
        ble_rig::encrypt(record);
    }
};

// Follows the object through a whole life: held back until the bond exists, left alone when a
// write repeats the same value, extended, reduced and finally removed. Entries are sorted by
// handle, not by the order in which the central subscribed.
TEST_F(BleSubscriptions, BondedCentralsAreStoredInHandleOrderOnlyWhenAWriteChangesThem) {
    ble_rig::connect();
    pairing_request();
    ble_rig::encrypt();
    // Subscribed while the pairing was still under way: kept when the bond is made.
    ble_rig::write(cccd(hm10_tx()), {0x01, 0x00});
    EXPECT_TRUE(stored_cccds().empty());
    keys();
    EXPECT_EQ(stored_cccds(), entry(cccd(hm10_tx()), 0x0001));

    firmware_env::LogCapture log;
    ble_rig::write(cccd(hm10_tx()), {0x01, 0x00});
    EXPECT_EQ(log.text().find("Subscriptions saved"), std::string::npos) << "nothing changed";
    ble_rig::write(cccd(nordic_tx()), {0x02, 0x00});
    // Which service has the lower handles is decided at registration, so the expected order is
    // worked out from the handles instead of being assumed.
    const Bytes both = cccd(nordic_tx()) < cccd(hm10_tx())
                           ? cat({entry(cccd(nordic_tx()), 2), entry(cccd(hm10_tx()), 1)})
                           : cat({entry(cccd(hm10_tx()), 1), entry(cccd(nordic_tx()), 2)});
    EXPECT_EQ(stored_cccds(), both);
    ble_rig::write(cccd(hm10_tx()), {0x00, 0x00});
    EXPECT_EQ(stored_cccds(), entry(cccd(nordic_tx()), 0x0002));
    ble_rig::write(cccd(nordic_tx()), {0x00, 0x00});
    EXPECT_TRUE(stored_cccds().empty()) << "no subscription left, no object";
    // A refused write changes nothing.
    ble_rig::write(cccd(hm10_tx()), {0x01});
    EXPECT_TRUE(stored_cccds().empty());
}

// The subscription works on the link, as the registry shows, but without a bond there is no
// central to restore it to later, so nothing is written.
TEST_F(BleSubscriptions, CentralWithoutABondHasNothingStored) {
    ble_rig::connect();
    ble_rig::encrypt();  // paired without bonding
    ble_rig::write(cccd(hm10_tx()), {0x01, 0x00});
    EXPECT_EQ(subscribed(hm10_tx()), 0x01);
    EXPECT_TRUE(stored_cccds().empty());
}

// A restore has to reach two places. The processor holds the attribute value that the central can
// read back, and the registry decides whether values are sent. The test checks both, then sends a
// value to show that the subscription takes effect.
TEST_F(BleSubscriptions, RestoredIntoProcessorAndRegistryWhenTheBondedCentralEncryptsWithItsKey) {
    bonded_central_returns(entry(cccd(hm10_tx()), 0x0001));
    const auto calls = restored();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handle, cccd(hm10_tx()));
    EXPECT_EQ(calls[0].data, (Bytes{0x01, 0x00}));
    EXPECT_EQ(subscribed(hm10_tx()), 0x01);
    EXPECT_EQ(subscribed(nordic_tx()), 0x00);
    // Notifications flow again, nobody having written the CCCD on this link.
    ASSERT_TRUE(firmware_env::eventually([] { return !ble_rig::reports().empty(); }));
    const uint16_t tx = ble_characteristic_get_handle(hm10_tx());
    const Bytes value = {1, 2, 3};
    run_in_task([&] { ble_worker_send(tx, value.size(), value.data(), subscribed(hm10_tx())); });
    ASSERT_TRUE(
        firmware_env::eventually([] { return !ble_fake_nwp::calls("notify_value").empty(); }));
    EXPECT_EQ(ble_fake_nwp::calls("notify_value")[0].data, value);
    EXPECT_TRUE(ble_fake_nwp::calls("gatt_write_response").empty());
    // A key refresh does not restore twice.
    ble_rig::encrypt();
    EXPECT_EQ(restored().size(), 1u);
}

// Each case changes one thing, the address or the key, and leaves the other as in the bond. Both
// have to match before a central is treated as the bonded one.
struct Stranger {
    const char* name;
    bool other_address;
    uint8_t key_seed;  // the bond's key is made from 0x50
};

class BleSubscriptionsStranger : public BleSubscriptions,
                                 public testing::WithParamInterface<Stranger> {};

// Such a central gets none of the stored subscriptions, and what it subscribes to itself holds for
// its own link only. The stored object must still be that of the bonded central afterwards.
TEST_P(BleSubscriptionsStranger, NeverHasTheBondedCentralsSubscriptionsApplied) {
    const Stranger& p = GetParam();
    bonded_central_returns(entry(cccd(hm10_tx()), 0x0001),
                           p.other_address ? ble_rig::OTHER_CENTRAL : ble_rig::CENTRAL,
                           ble_rig::encryption_record(p.key_seed));
    EXPECT_TRUE(restored().empty());
    EXPECT_EQ(subscribed(hm10_tx()), 0x00);
    // Nor does its own subscription replace them.
    rsi_ble_event_write_t event{};
    memcpy(event.dev_addr, p.other_address ? ble_rig::OTHER_CENTRAL : ble_rig::CENTRAL, 6);
    event.pkt_type = RSI_BLE_WRITE_REQUEST;
    event.handle[0] = static_cast<uint8_t>(cccd(nordic_tx()));
    event.handle[1] = static_cast<uint8_t>(cccd(nordic_tx()) >> 8);
    event.length = 2;
    event.att_value[0] = 0x02;
    ble_rig::spawn(BleIncomingNwpEventTypeWrite, event);
    ble_rig::barrier();
    EXPECT_EQ(subscribed(nordic_tx()), 0x02);
    EXPECT_EQ(stored_cccds(), entry(cccd(hm10_tx()), 0x0001));
    if (p.other_address) {
        ble_rig::disconnect(ble_rig::OTHER_CENTRAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Centrals, BleSubscriptionsStranger,
                         testing::Values(Stranger{"AnotherAddress", true, 0x50},
                                         Stranger{"AnotherKey", false, 0x70}),
                         firmware_env::CaseName());

// Sizes are given only for the pattern cases. The other kinds need real handles, which are known
// only once the services are registered, so the test builds those objects itself.
struct BadCccdObject {
    const char* name;
    int kind;  // 0: size bytes of a pattern; 1: an unknown handle after a good entry; 2: a value
               // handle where a CCCD's belongs
    size_t size;
    const char* warning;
};

class BleSubscriptionsBadObject : public BleSubscriptions,
                                  public testing::WithParamInterface<BadCccdObject> {};

// An object is taken as a whole or not at all: in the case with a good entry ahead of an unknown
// handle, the good one is not applied either. The link stays up, and the next write by the central
// stores a valid object over the bad one.
TEST_P(BleSubscriptionsBadObject, IsIgnoredWithAWarningAndNothingIsApplied) {
    const BadCccdObject& p = GetParam();
    Bytes object;
    if (p.kind == 0) {
        object = pattern(p.size, 0x01);
    } else if (p.kind == 1) {
        object = cat({entry(cccd(hm10_tx()), 1), entry(0x0F00, 1)});
    } else {
        object = entry(ble_characteristic_get_handle(hm10_tx()), 1);
    }
    firmware_env::LogCapture log;
    bonded_central_returns(object);
    EXPECT_NE(log.text().find(p.warning), std::string::npos) << log.text();
    EXPECT_TRUE(restored().empty());
    EXPECT_EQ(subscribed(hm10_tx()), 0x00);
    EXPECT_EQ(ble_rig::state(), BleDeviceStateConnected);
    // The central's next subscription replaces it.
    ble_rig::write(cccd(hm10_tx()), {0x01, 0x00});
    EXPECT_EQ(stored_cccds(), entry(cccd(hm10_tx()), 0x0001));
}

// 6 is not a multiple of the 4-byte entry. 68 is, being 17 entries, so only the limit on their
// number can reject it. The last text leaves out the handle, which depends on registration.
INSTANTIATE_TEST_SUITE_P(
    Objects, BleSubscriptionsBadObject,
    testing::Values(
        BadCccdObject{"NotWholeEntries", 0, 6, "Wrong subscriptions size 6, ignored"},
        BadCccdObject{"MoreThanTheMaximum", 0, 68, "Wrong subscriptions size 68, ignored"},
        BadCccdObject{"UnknownHandle", 1, 0, "Stored subscription of unknown handle 0F00"},
        BadCccdObject{"ValueHandle", 2, 0, "Stored subscription of unknown handle"}),
    firmware_env::CaseName());

// Subscriptions belong to one bond. Forgetting it removes them from the store and the registry,
// and making a new bond removes whatever object is still there, so the next central does not start
// with those of the previous one.
TEST_F(BleSubscriptions, GoWithTheBondOnForgetAndWhenANewBondIsMade) {
    ble_rig::connect();
    pair();
    ble_rig::write(cccd(hm10_tx()), {0x01, 0x00});
    ble_rig::disconnect();
    // Makes sure there is something to delete, or the empty store after the forget would prove
    // nothing.
    ASSERT_FALSE(stored_cccds().empty());
    run_in_task([] { EXPECT_TRUE(ble_worker_forget_pairing()); });
    EXPECT_TRUE(stored_cccds().empty());
    EXPECT_EQ(subscribed(hm10_tx()), 0x00);

    // Left by an earlier bond (its deletion lost): the next bond does not inherit it.
    store_cccds(entry(cccd(hm10_tx()), 0x0001));
    ble_rig::connect();
    pair();
    EXPECT_TRUE(stored_cccds().empty());
    ble_rig::disconnect();
}

}  // namespace
