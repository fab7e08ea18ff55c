// The device's event log: events of the data model (start-up, shut-down, leave, boot reason,
// access-control changes) with their numbers, priorities and system timestamps, kept in a
// fixed ring until newer ones push them out; reads and subscriptions report from it. Stack
// thread only.
#pragma once
#include <cstdint>
#include <type_traits>

#include "chip/app/im_types.h"
#include "chip/storage/storage.h"
#include "chip/tlv/tlv.h"

namespace chip::app {

using EventNumber = uint64_t;

enum class PriorityLevel : uint8_t { kDebug = 0, kInfo = 1, kCritical = 2 };

struct ConcreteEventPath {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    EventId event = 0;
    bool operator==(const ConcreteEventPath&) const = default;
};

// A requested event path; absent parts are wildcards.
struct EventPathParams {
    std::optional<EndpointId> endpoint;
    std::optional<ClusterId> cluster;
    std::optional<EventId> event;
    bool Matches(const ConcreteEventPath& p) const {
        return (!endpoint || *endpoint == p.endpoint) && (!cluster || *cluster == p.cluster) &&
               (!event || *event == p.event);
    }
};

// EventPathIB (0 node, 1 endpoint, 2 cluster, 3 event, 4 urgent).
CHIP_ERROR DecodeEventPathIB(TLV::TLVReader& reader, EventPathParams& path);

struct EventRecord {
    EventNumber number = 0;
    ConcreteEventPath path;
    PriorityLevel priority = PriorityLevel::kInfo;
    FabricIndex fabricIndex = kUndefinedFabricIndex;  // set: only that fabric may read it
    uint64_t systemTimeMs = 0;
    uint8_t dataLen = 0;
    uint8_t data[160] = {};  // the fields, as one anonymous structure
};

class EventManagement {
  public:
    static constexpr size_t kMaxEvents = 24;

    // Event numbers handed out between two saves of the number's ceiling.
    static constexpr EventNumber kEventNumberEpoch = 0x10000;

    static EventManagement& Instance();
    // Numbers continue above any used before a restart: from the ceiling saved in storage
    // (null: not persisted), which moves up one epoch now and whenever the numbers reach it.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    // Empties the log; numbering goes on from where it was.
    void Clear();

    using FieldsFn = CHIP_ERROR (*)(void* ctx, TLV::TLVWriter& writer);
    // fn writes the fields (context tags) inside the event's structure.
    template <typename F>
    CHIP_ERROR LogEvent(const ConcreteEventPath& path, PriorityLevel priority, FabricIndex fabric,
                        F&& fn, EventNumber& number) {
        auto thunk = [](void* c, TLV::TLVWriter& w) -> CHIP_ERROR {
            return (*static_cast<std::remove_reference_t<F>*>(c))(w);
        };
        return LogEventImpl(path, priority, fabric, thunk, &fn, number);
    }
    // Oldest first, those numbered at least `min`.
    const EventRecord* FirstFrom(EventNumber min) const;
    const EventRecord* Next(const EventRecord* after) const;
    EventNumber NextEventNumber() const { return mNextNumber; }

    // Told of every logged event (the interaction model's reporting).
    using Listener = void (*)(const EventRecord& record);
    void SetListener(Listener listener) { mListener = listener; }

  private:
    CHIP_ERROR LogEventImpl(const ConcreteEventPath& path, PriorityLevel priority,
                            FabricIndex fabric, FieldsFn fn, void* ctx, EventNumber& number);
    EventRecord mRing[kMaxEvents];
    size_t mHead = 0;  // oldest
    size_t mCount = 0;
    CHIP_ERROR SaveCeiling(EventNumber ceiling);

    EventNumber mNextNumber = 1;
    EventNumber mCeiling = 0;  // no number at or above it until it is saved higher
    PersistentStorageDelegate* mStorage = nullptr;
    Listener mListener = nullptr;
};

// Writes an EventReportIB with its EventDataIB for the record.
CHIP_ERROR EncodeEventReport(TLV::TLVWriter& writer, const EventRecord& record);

}  // namespace chip::app
