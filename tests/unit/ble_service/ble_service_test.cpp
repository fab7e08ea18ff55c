// The GATT service model driven with the service-data packs the other side sends, on a firmware
// task; frames this side sends are captured, the worker and the processor's database are fakes
// that record what reaches them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "applications/services/ble/service/ble_service.h"
#include "applications/services/ble/service/ble_service_config.h"
#include "ble_fake_worker.h"
#include "core/message_queue.h"
#include "firmware_env.h"
#include "log_capture.h"

namespace {

using firmware_env::run_in_task;
using Bytes = std::vector<uint8_t>;

std::mutex frames_mutex;
std::vector<Bytes> frames;

size_t capture_tx(IntercomChannel*, const void* data, size_t size, uint32_t) {
    ble_fake::HostHeap host;
    std::lock_guard<std::mutex> guard(frames_mutex);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    frames.emplace_back(bytes, bytes + size);
    return size;
}

const BleIntercomLink link_to_test = {reinterpret_cast<IntercomChannel*>(1), capture_tx};

struct Entry {
    uint16_t index;
    uint8_t frame_type;
    uint32_t seq;
    Bytes data;
};

Bytes pack(const std::vector<Entry>& entries, uint32_t count_override = UINT32_MAX) {
    Bytes out(4);
    const uint32_t count = count_override == UINT32_MAX ? entries.size() : count_override;
    memcpy(out.data(), &count, 4);
    for (const Entry& e : entries) {
        BleCharacteristicDataHeader h{e.index, static_cast<uint16_t>(e.data.size()), e.frame_type,
                                      e.seq};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        out.insert(out.end(), p, p + sizeof h);
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

Bytes frame(uint8_t command, uint16_t index, const Bytes& data, uint8_t result = 1) {
    BleIntercomFrameHeader h{result,
                             command,
                             index,
                             0,
                             BleIntercomFrameSourceService,
                             BleIntercomFrameTypeRequest,
                             static_cast<uint32_t>(data.size())};
    Bytes out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + 14);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct Decoded {
    BleIntercomFrameHeader header;
    std::vector<Entry> entries;
    size_t padding;  // bytes after the last entry
};

Decoded decode(const Bytes& f) {
    Decoded d{};
    memcpy(&d.header, f.data(), 14);
    if (d.header.data_size == 0) {
        return d;
    }
    uint32_t count;
    memcpy(&count, f.data() + 14, 4);
    size_t off = 18;
    for (uint32_t i = 0; i < count; i++) {
        BleCharacteristicDataHeader h;
        memcpy(&h, f.data() + off, 9);
        off += 9;
        d.entries.push_back({h.index, h.frame_type, h.seq_num,
                             Bytes(f.begin() + off, f.begin() + off + h.data_size)});
        off += h.data_size;
    }
    d.padding = f.size() - off;
    return d;
}

class BleServiceModel : public testing::Test {
  protected:
    static void SetUpTestSuite() { firmware_env::start(); }
    void SetUp() override {
        std::lock_guard<std::mutex> guard(frames_mutex);
        frames.clear();
    }

    // One service of the built-in table with a queue of its own; body runs on a firmware task.
    void with_service(BleServiceIndex index, const std::function<void()>& body) {
        run_in_task([&] {
            queue = vesk_message_queue_alloc(6, sizeof(BleServiceObjectMessage*));
            service = ble_service_alloc(&service_config[index], queue, &link_to_test);
            body();
        });
    }

    // As the link's receive thread hands the frame over, then as the BLE thread runs it.
    bool deliver(const Bytes& f) {
        ble_service_process_mailbox(service, f.data(), f.size());
        return run_queued();
    }
    bool run_queued() {
        BleServiceObjectMessage* message = nullptr;
        EXPECT_EQ(vesk_message_queue_get(queue, &message, 0), VeskStatusOk);
        return message != nullptr && ble_service_process(message).result;
    }
    Bytes take_frame() {
        std::lock_guard<std::mutex> guard(frames_mutex);
        if (frames.empty()) {
            return {};
        }
        ble_fake::HostHeap host;
        Bytes f = frames.front();
        frames.erase(frames.begin());
        return f;
    }
    size_t frame_count() {
        std::lock_guard<std::mutex> guard(frames_mutex);
        return frames.size();
    }
    BleCharacteristicObject* ch(uint16_t i) { return ble_service_get_char(service, i); }

    VeskMessageQueue* queue = nullptr;
    BleServiceObject* service = nullptr;
};

TEST_F(BleServiceModel, InitWithAllValuesAcknowledgesEachWithItsSequenceAndLeavesThemIdle) {
    with_service(BleServiceIndexDeviceInfo, [&] {
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexDeviceInfo,
                                  pack({{0, 1, 0, {'S', 'N', '1'}},
                                        {1, 1, 0, {'H', 'W'}},
                                        {2, 1, 0, {'1', '.', '0', '.', '2'}}}))));
        EXPECT_TRUE(ble_service_is_ready(service));
        const Decoded d = decode(take_frame());
        EXPECT_EQ(d.header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(d.header.command, BleServiceCommandInit);
        EXPECT_EQ(d.header.result, 1);
        EXPECT_EQ(d.header.service_index, BleServiceIndexDeviceInfo);
        ASSERT_EQ(d.entries.size(), 3u);
        for (uint16_t i = 0; i < 3; i++) {
            EXPECT_EQ(d.entries[i].index, i);
            EXPECT_EQ(d.entries[i].frame_type, BleIntercomFrameTypeResponse);
            EXPECT_EQ(d.entries[i].seq, 0u);
            EXPECT_EQ(ble_characteristic_get_state(ch(i)), BleCharacteristicStateIdle);
            EXPECT_EQ(ble_characteristic_get_sequence_num(ch(i)), 1u);
        }
        // Sized for the values although the entries carry none; the rest is zeros.
        EXPECT_EQ(d.header.data_size, 4u + 27u + 3u + 2u + 5u);
        EXPECT_EQ(d.padding, 10u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ble_characteristic_get_data(ch(2))),
                              ble_characteristic_get_data_size(ch(2))),
                  "1.0.2");
    });
}

TEST_F(BleServiceModel, CharacteristicMissingFromInitIsAcknowledgedAllTheSame) {
    with_service(BleServiceIndexBattery, [&] {
        ASSERT_TRUE(
            deliver(frame(BleServiceCommandInit, BleServiceIndexBattery, pack({{0, 1, 0, {77}}}))));
        const Decoded d = decode(take_frame());
        ASSERT_EQ(d.entries.size(), 2u);
        EXPECT_EQ(d.entries[1].index, 1);
        EXPECT_EQ(d.entries[1].frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(ble_characteristic_get_state(ch(1)), BleCharacteristicStateIdle);
    });
}

TEST_F(BleServiceModel, UpdateWithStaleSequenceIsAppliedLoggedAndPushedToTheCentral) {
    with_service(BleServiceIndexBattery, [&] {
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexBattery,
                                  pack({{0, 1, 0, {50}}, {1, 1, 0, {1, 2, 3}}}))));
        take_frame();
        firmware_env::LogCapture log;
        vesk_log_add_handler(log.handler());
        ASSERT_TRUE(deliver(
            frame(BleServiceCommandUpdate, BleServiceIndexBattery, pack({{0, 1, 7, {49}}}))));
        vesk_log_remove_handler(log.handler());
        EXPECT_NE(log.text().find("Battery Level - sequence mismatch 7 != 1"), std::string::npos);
        const Decoded d = decode(take_frame());
        EXPECT_EQ(d.header.command, BleServiceCommandUpdate);
        ASSERT_EQ(d.entries.size(), 1u);
        EXPECT_EQ(d.entries[0].seq, 1u);
        EXPECT_EQ(ble_characteristic_get_sequence_num(ch(0)), 2u);
        EXPECT_EQ(ble_characteristic_get_data(ch(0))[0], 49);
        ble_fake::HostHeap host;
        std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
        ASSERT_FALSE(ble_fake::worker().sent.empty());
        EXPECT_EQ(ble_fake::worker().sent.back().data, Bytes{49});
    });
}

TEST_F(BleServiceModel, UpdateThatChangesNothingGetsNoAnswer) {
    with_service(BleServiceIndexBattery, [&] {
        ASSERT_TRUE(
            deliver(frame(BleServiceCommandInit, BleServiceIndexBattery, pack({{0, 1, 0, {5}}}))));
        take_frame();
        EXPECT_TRUE(deliver(frame(BleServiceCommandUpdate, BleServiceIndexBattery, pack({}))));
        EXPECT_EQ(frame_count(), 0u);
    });
}

// Each pack is refused whole: the entries before the bad one are not applied, their locks stay
// free, and the other side gets an answer with result 0.
struct BadPack {
    const char* name;
    Bytes data;
};

class BleServiceBadPack : public BleServiceModel, public testing::WithParamInterface<BadPack> {};

TEST_P(BleServiceBadPack, IsRefusedWholeWithResultZeroAndChangesNothing) {
    with_service(BleServiceIndexBattery, [&] {
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexBattery,
                                  pack({{0, 1, 0, {50}}, {1, 1, 0, {1, 2, 3}}}))));
        take_frame();
        EXPECT_FALSE(
            deliver(frame(BleServiceCommandUpdate, BleServiceIndexBattery, GetParam().data)));
        const Decoded d = decode(take_frame());
        EXPECT_EQ(d.header.result, 0);
        EXPECT_EQ(d.header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(d.header.data_size, 0u);
        EXPECT_EQ(ble_characteristic_get_data(ch(0))[0], 50);
        EXPECT_EQ(ble_characteristic_get_state(ch(0)), BleCharacteristicStateIdle);
        // Nothing is held: a good update goes through at once.
        ASSERT_TRUE(deliver(
            frame(BleServiceCommandUpdate, BleServiceIndexBattery, pack({{0, 1, 1, {51}}}))));
        EXPECT_EQ(ble_characteristic_get_data(ch(0))[0], 51);
    });
}

Bytes truncated_entry() {
    Bytes p = pack({{0, 1, 1, {42}}, {1, 1, 1, {9, 9, 9}}});
    p.resize(p.size() - 1);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packs, BleServiceBadPack,
    testing::Values(BadPack{"ResponseForCharacteristicNotWaiting",
                            pack({{0, 1, 1, {42}}, {1, 2, 1, {}}})},
                    BadPack{"IndexBeyondCharCount", pack({{0, 1, 1, {42}}, {2, 1, 0, {1}}})},
                    BadPack{"SameCharacteristicTwice", pack({{0, 1, 1, {42}}, {0, 1, 2, {43}}})},
                    BadPack{"CountBeyondEntries", pack({{0, 1, 1, {42}}}, 2)},
                    BadPack{"EntryRunsPastTheData", truncated_entry()},
                    BadPack{"ValueLargerThanTheCharacteristic", pack({{0, 1, 1, {42, 43}}})},
                    BadPack{"EmptyValue", pack({{0, 1, 1, {42}}, {1, 1, 1, {}}})},
                    BadPack{"ShorterThanTheCount", Bytes{1, 0}}),
    firmware_env::CaseName());

TEST_F(BleServiceModel, DeviceNameLongerThanItsLimitIsRefusedAndTheNextNameIsTaken) {
    with_service(BleServiceIndexGenericAccess, [&] {
        EXPECT_FALSE(deliver(frame(BleServiceCommandInit, BleServiceIndexGenericAccess,
                                   pack({{0, 1, 0, Bytes(300, 'x')}}))));
        EXPECT_EQ(decode(take_frame()).header.result, 0);
        EXPECT_FALSE(ble_service_is_ready(service));
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexGenericAccess,
                                  pack({{0, 1, 0, {'P', 'a', 'd'}}, {1, 1, 0, {0x80, 0x08}}}))));
        EXPECT_TRUE(ble_service_is_ready(service));
        ble_fake::HostHeap host;
        std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
        ASSERT_FALSE(ble_fake::worker().names.empty());
        EXPECT_EQ(ble_fake::worker().names.back(), "Pad");
    });
}

TEST_F(BleServiceModel, FrameFromTheOtherSideWithResultZeroSetsTheErrorAndIsNotAnswered) {
    with_service(BleServiceIndexBattery, [&] {
        EXPECT_FALSE(deliver(
            frame(BleServiceCommandInit, BleServiceIndexBattery, pack({{0, 1, 0, {5}}}), 0)));
        EXPECT_STREQ(ble_service_get_error(service), "Error, frame_type: 1, cmd: 1");
        EXPECT_EQ(frame_count(), 0u);
    });
}

TEST_F(BleServiceModel, FrameWhoseLengthBreaksItsHeaderIsAnsweredWithResultZero) {
    with_service(BleServiceIndexBattery, [&] {
        Bytes f = frame(BleServiceCommandInit, BleServiceIndexBattery, pack({{0, 1, 0, {5}}}));
        f.push_back(0);
        EXPECT_FALSE(deliver(f));
        const Decoded d = decode(take_frame());
        EXPECT_EQ(d.header.result, 0);
        EXPECT_FALSE(ble_service_is_ready(service));
    });
}

// The central writes the Nordic UART's Rx: the value goes to the other side in an Update Request,
// and the other side's acknowledgement confirms the write to the central.
class BleServiceCentralWrite : public BleServiceModel {
  protected:
    void init_uart() {
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexNordicUart,
                                  pack({{2, 1, 0, {0, 0, 0, 1}}}))));
        take_frame();
        rx_handle = ble_characteristic_get_handle(ch(BleUartCharacteristicIndexRx));
        tx_cccd = ble_characteristic_get_cccd_handle(ch(BleUartCharacteristicIndexTx));
    }
    BleWriteResult write(uint16_t index, uint16_t handle, const Bytes& data) {
        return ble_service_write_char_data_or_cccd_by_handle(service, index, handle, data.data(),
                                                             data.size());
    }
    uint16_t rx_handle = 0;
    uint16_t tx_cccd = 0;
};

TEST_F(BleServiceCentralWrite, ValueWriteIsPendingUntilTheOtherSideAcknowledgesIt) {
    with_service(BleServiceIndexNordicUart, [&] {
        init_uart();
        const BleWriteResult r = write(BleUartCharacteristicIndexRx, rx_handle, {'h', 'i'});
        EXPECT_EQ(r.status, BleWriteStatusPending);
        EXPECT_FALSE(run_queued());  // the Run
        const Decoded d = decode(take_frame());
        EXPECT_EQ(d.header.command, BleServiceCommandUpdate);
        EXPECT_EQ(d.header.frame_type, BleIntercomFrameTypeRequest);
        ASSERT_EQ(d.entries.size(), 1u);
        EXPECT_EQ(d.entries[0].frame_type, BleIntercomFrameTypeRequest);
        EXPECT_EQ(d.entries[0].data, (Bytes{'h', 'i'}));
        EXPECT_EQ(d.entries[0].seq, 1u);
        EXPECT_EQ(ble_characteristic_get_state(ch(0)), BleCharacteristicStateWaitResponse);
        // A second write while the first waits is refused at once.
        EXPECT_EQ(write(BleUartCharacteristicIndexRx, rx_handle, {'x'}).status,
                  BleWriteStatusRefused);
        EXPECT_FALSE(run_queued());
        EXPECT_EQ(frame_count(), 0u);
        ASSERT_TRUE(deliver(
            frame(BleServiceCommandUpdate, BleServiceIndexNordicUart, pack({{0, 2, 1, {}}}))));
        EXPECT_EQ(ble_characteristic_get_state(ch(0)), BleCharacteristicStateIdle);
        EXPECT_EQ(ble_characteristic_get_sequence_num(ch(0)), 2u);
        ble_fake::HostHeap host;
        std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
        ASSERT_FALSE(ble_fake::worker().confirms.empty());
        EXPECT_EQ(ble_fake::worker().confirms.back().first, rx_handle);
    });
}

TEST_F(BleServiceCentralWrite, WritesThatCannotBeStoredAreRefusedAtOnceWithTheirAttError) {
    with_service(BleServiceIndexNordicUart, [&] {
        init_uart();
        const uint16_t tx_handle = ble_characteristic_get_handle(ch(BleUartCharacteristicIndexTx));
        const struct {
            const char* name;
            uint16_t index;
            uint16_t handle;
            Bytes data;
            uint8_t att_error;
        } cases[] = {
            {"zero length", BleUartCharacteristicIndexRx, rx_handle, {}, 0x0D},
            {"too long", BleUartCharacteristicIndexRx, rx_handle, Bytes(238, 1), 0x0D},
            {"read-only", BleUartCharacteristicIndexTx, tx_handle, {1}, 0x03},
            {"short CCCD", BleUartCharacteristicIndexTx, tx_cccd, {1}, 0x0D},
        };
        for (const auto& c : cases) {
            const BleWriteResult r = write(c.index, c.handle, c.data);
            EXPECT_EQ(r.status, BleWriteStatusRefused) << c.name;
            EXPECT_EQ(r.att_error, c.att_error) << c.name;
        }
        EXPECT_EQ(vesk_message_queue_get_count(queue), 0u);
        EXPECT_EQ(ble_characteristic_get_state(ch(0)), BleCharacteristicStateIdle);
    });
}

TEST_F(BleServiceCentralWrite, SubscriptionWriteIsConfirmedAtOnceAndNeverReachesTheOtherSide) {
    with_service(BleServiceIndexNordicUart, [&] {
        init_uart();
        EXPECT_EQ(write(BleUartCharacteristicIndexTx, tx_cccd, {0x02, 0x00}).status,
                  BleWriteStatusConfirmed);
        EXPECT_EQ(ble_characteristic_get_cccd_value(ch(BleUartCharacteristicIndexTx)), 0x02);
        EXPECT_EQ(vesk_message_queue_get_count(queue), 0u);
    });
}

TEST_F(BleServiceCentralWrite, DeinitReleasesEveryHeldLockOnceAndTheNextInitRegistersNothingNew) {
    with_service(BleServiceIndexNordicUart, [&] {
        init_uart();
        const int registrations = ble_fake::worker().registrations;
        // Rx waits for the other side, Cnt was just set by it and not yet acknowledged.
        ASSERT_EQ(write(BleUartCharacteristicIndexRx, rx_handle, {'a'}).status,
                  BleWriteStatusPending);
        EXPECT_FALSE(run_queued());
        take_frame();
        ASSERT_TRUE(ble_characteristic_set_data_from_remote(ch(2), Bytes{1, 2, 3, 4}.data(), 4));
        ble_service_deinit(service);
        EXPECT_FALSE(ble_service_is_ready(service));
        for (uint16_t i = 0; i < 3; i++) {
            EXPECT_EQ(ble_characteristic_get_state(ch(i)), BleCharacteristicStateInit);
            EXPECT_EQ(ble_characteristic_get_sequence_num(ch(i)), 0u);
        }
        // A late acknowledgement of the forgotten write is refused, not applied.
        EXPECT_FALSE(deliver(
            frame(BleServiceCommandUpdate, BleServiceIndexNordicUart, pack({{0, 2, 1, {}}}))));
        EXPECT_EQ(decode(take_frame()).header.result, 0);
        init_uart();
        EXPECT_TRUE(ble_service_is_ready(service));
        EXPECT_EQ(ble_fake::worker().registrations, registrations);
        // Every lock was released exactly once: each can be taken by a new value.
        for (uint16_t i = 0; i < 3; i++) {
            if (i == 2) {
                continue;  // set by the second Init
            }
            EXPECT_TRUE(ble_characteristic_set_data_from_remote(ch(i), Bytes{7}.data(), 1));
        }
    });
}

// The processor's database as a central discovers it.
class BleRegistry : public BleServiceModel {
  protected:
    std::vector<rsi_ble_req_add_att_t> attributes_from(size_t first) {
        ble_fake::HostHeap host;
        std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
        return {ble_fake::worker().attributes.begin() + static_cast<long>(first),
                ble_fake::worker().attributes.end()};
    }
    size_t attribute_count() {
        std::lock_guard<std::mutex> guard(ble_fake::worker().mutex);
        return ble_fake::worker().attributes.size();
    }
};

TEST_F(BleRegistry, BatteryServiceGetsDeclarationsValuesAndDescriptorsInHandleOrder) {
    with_service(BleServiceIndexBattery, [&] {
        const size_t first = attribute_count();
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexBattery,
                                  pack({{0, 1, 0, {90}}, {1, 1, 0, {1, 2, 3}}}))));
        const uint16_t s = ble_service_get_handle(service);
        const auto attrs = attributes_from(first);
        ASSERT_EQ(attrs.size(), 6u);
        const uint16_t handles[] = {1, 2, 3, 4, 5, 6};
        const uint16_t types[] = {0x2803, 0x2A19, 0x2902, 0x2803, 0x2BED, 0x2902};
        for (size_t i = 0; i < 6; i++) {
            EXPECT_EQ(attrs[i].handle, s + handles[i]) << i;
            EXPECT_EQ(attrs[i].att_uuid.val.val16, types[i]) << i;
        }
        EXPECT_EQ(Bytes(attrs[0].data, attrs[0].data + attrs[0].data_len),
                  (Bytes{0x12, 0, static_cast<uint8_t>(s + 2), 0, 0x19, 0x2A}));
        EXPECT_EQ(attrs[1].config_bitmap, 0x11);
        EXPECT_EQ(Bytes(attrs[1].data, attrs[1].data + attrs[1].data_len), Bytes{90});
        EXPECT_EQ(attrs[2].char_prop, 0x0A);
        BleServiceRegistry* registry = ble_fake::worker().registry;
        for (uint16_t h : {2, 3, 5, 6}) {
            const BleServiceRegistryEntry* e =
                ble_service_registry_get_service_entry(registry, s + h);
            ASSERT_NE(e, nullptr) << h;
            EXPECT_EQ(e->service, service);
            EXPECT_EQ(e->char_index, h < 4 ? 0 : 1);
        }
        for (uint16_t h : {0, 1, 4, 7}) {
            EXPECT_EQ(ble_service_registry_get_service_entry(registry, s + h), nullptr) << h;
        }
        ble_characteristic_set_cccd_value(ch(0), 1);
        ble_service_registry_reset_cccds(registry);
        EXPECT_EQ(ble_characteristic_get_cccd_value(ch(0)), 0);
    });
}

// Written UUID, and the bytes a central reads in the characteristic declaration (Core order).
struct UuidCase {
    const char* name;
    BleServiceIndex service;
    int char_index;  // -1: the service itself
    Bytes air;
};

class BleRegistryUuid : public BleRegistry, public testing::WithParamInterface<UuidCase> {};

TEST_P(BleRegistryUuid, GoesOnTheAirLeastSignificantByteFirst) {
    const UuidCase& c = GetParam();
    const BleServiceConfig& config = service_config[c.service];
    const Char_UUID_t& uuid =
        c.char_index < 0 ? config.uuid : config.char_configs[c.char_index].uuid;
    uint8_t out[16];
    ASSERT_EQ(ble_service_registry_uuid_air_bytes(&uuid, 16, out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), c.air);
    if (c.char_index >= 0) {
        with_service(c.service, [&] {
            const size_t first = attribute_count();
            Bytes init = c.service == BleServiceIndexNordicUart ? pack({{2, 1, 0, {0, 0, 0, 1}}})
                                                                : pack({{0, 1, 0, {'a'}}});
            ASSERT_TRUE(deliver(frame(BleServiceCommandInit, c.service, init)));
            const uint16_t value_handle =
                ble_characteristic_get_handle(ch(static_cast<uint16_t>(c.char_index)));
            for (const auto& a : attributes_from(first)) {
                if (a.handle == value_handle - 1) {
                    ASSERT_EQ(a.data_len, 20);
                    EXPECT_EQ(Bytes(a.data + 4, a.data + 20), c.air);
                }
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Uart, BleRegistryUuid,
                         testing::Values(UuidCase{"NordicService",
                                                  BleServiceIndexNordicUart,
                                                  -1,
                                                  {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                                   0x93, 0xf3, 0xa3, 0xb5, 0x01, 0x00, 0x40, 0x6e}},
                                         UuidCase{"NordicTx",
                                                  BleServiceIndexNordicUart,
                                                  1,
                                                  {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                                   0x93, 0xf3, 0xa3, 0xb5, 0x03, 0x00, 0x40, 0x6e}},
                                         UuidCase{"Hm10Service",
                                                  BleServiceIndexHm10Uart,
                                                  -1,
                                                  {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80,
                                                   0x00, 0x10, 0x00, 0x00, 0xe0, 0xff, 0x00, 0x00}},
                                         UuidCase{
                                             "Hm10Rx",
                                             BleServiceIndexHm10Uart,
                                             0,
                                             {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00,
                                              0x10, 0x00, 0x00, 0xe2, 0xff, 0x00, 0x00}}),
                         firmware_env::CaseName());

TEST(BleRegistryUuidRecord, HoldsTheKitFieldsOfTheWrittenUuid) {
    const uuid_t r =
        ble_service_registry_uuid_record(&service_config[BleServiceIndexNordicUart].uuid, 16);
    EXPECT_EQ(r.size, 16);
    EXPECT_EQ(r.val.val128.data1, 0x6E400001u);
    EXPECT_EQ(r.val.val128.data2, 0xB5A3);
    EXPECT_EQ(r.val.val128.data3, 0xF393);
    EXPECT_EQ(Bytes(r.val.val128.data4, r.val.val128.data4 + 8),
              (Bytes{0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24}));
}

TEST_F(BleRegistry, NordicRxHasNoDescriptorSoTxDeclarationFollowsItsValue) {
    with_service(BleServiceIndexNordicUart, [&] {
        ASSERT_TRUE(deliver(frame(BleServiceCommandInit, BleServiceIndexNordicUart,
                                  pack({{2, 1, 0, {0, 0, 0, 1}}}))));
        const uint16_t s = ble_service_get_handle(service);
        EXPECT_EQ(ble_characteristic_get_handle(ch(0)), s + 2);
        EXPECT_EQ(ble_characteristic_get_cccd_handle(ch(0)), 0);
        EXPECT_EQ(ble_characteristic_get_handle(ch(1)), s + 4);
        EXPECT_EQ(ble_characteristic_get_cccd_handle(ch(1)), s + 5);
        EXPECT_EQ(ble_characteristic_get_handle(ch(2)), s + 7);
    });
}

}  // namespace
