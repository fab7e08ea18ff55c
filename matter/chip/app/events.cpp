/*
 * Keeps the device's events in a fixed ring, numbers them and writes them as report entries.
 * Logging encodes the fields into a local record first and only then takes a number, stores the
 * record and tells the listener, so a failed encode uses up neither a number nor a slot. Readers
 * walk the ring by event number, oldest first. Init must run before the first log if numbers are
 * to go on across a restart.
 */
#include "chip/app/events.h"

#include <cstring>

#include "chip/system/clock.h"

namespace chip::app {

using namespace chip::TLV;

// The path starts out as all wildcards, and the parts that are present narrow it. The node and the
// urgent flag are read for their type and then dropped.
CHIP_ERROR DecodeEventPathIB(TLVReader& reader, EventPathParams& path) {
    path = EventPathParams();
    VerifyOrReturnError(reader.GetType() == kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    uint32_t seen = 0;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(reader.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        const uint32_t tag = reader.GetTag().Number();
        // The range test comes first, so the shift stays within the width of seen. The mask then
        // rejects a repeated tag: after tag 2, seen is 0b100 and a second tag 2 fails here.
        VerifyOrReturnError(tag <= 4 && !(seen & (1u << tag)), CHIP_ERROR_INVALID_TLV_TAG);
        seen |= 1u << tag;
        switch (tag) {
            case 1: {
                EndpointId e;
                ReturnErrorOnFailure(reader.Get(e));
                path.endpoint = e;
                break;
            }
            case 2: {
                ClusterId c;
                ReturnErrorOnFailure(reader.Get(c));
                path.cluster = c;
                break;
            }
            case 3: {
                EventId e;
                ReturnErrorOnFailure(reader.Get(e));
                path.event = e;
                break;
            }
            case 4: {
                bool urgent;
                ReturnErrorOnFailure(reader.Get(urgent));
                break;
            }
            default: {
                NodeId node;
                ReturnErrorOnFailure(reader.Get(node));
                break;
            }
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

EventManagement& EventManagement::Instance() {
    static EventManagement instance;
    return instance;
}

namespace {
constexpr char kEventNumberCeilingKey[] = "g/ene";
}  // namespace

// On a first start nothing is stored: numbering begins at 1 and 0x10001 is saved. After a restart
// it begins at 0x10001 and 0x20001 is saved, so numbers left over from the earlier run are skipped
// rather than reused.
CHIP_ERROR EventManagement::Init(PersistentStorageDelegate* storage) {
    mStorage = storage;
    mCeiling = 0;
    if (storage == nullptr)
        return CHIP_NO_ERROR;
    uint8_t bytes[8] = {};
    uint16_t size = sizeof(bytes);
    const CHIP_ERROR err = storage->SyncGetKeyValue(kEventNumberCeilingKey, bytes, size);
    if (err == CHIP_NO_ERROR) {
        VerifyOrReturnError(size == sizeof(bytes), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
        EventNumber stored = 0;
        for (size_t i = 0; i < sizeof(bytes); ++i)
            stored |= static_cast<EventNumber>(bytes[i]) << (8 * i);
        if (stored > mNextNumber)
            mNextNumber = stored;
    } else if (err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        return err;
    }
    return SaveCeiling(mNextNumber + kEventNumberEpoch);
}

CHIP_ERROR EventManagement::SaveCeiling(EventNumber ceiling) {
    uint8_t bytes[8];
    for (size_t i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<uint8_t>(ceiling >> (8 * i));
    ReturnErrorOnFailure(mStorage->SyncSetKeyValue(kEventNumberCeilingKey, bytes, sizeof(bytes)));
    // The limit moves only after the storage took the value; if the save fails, the next log that
    // reaches the old limit tries again.
    mCeiling = ceiling;
    return CHIP_NO_ERROR;
}

void EventManagement::Clear() {
    mHead = 0;
    mCount = 0;
}

CHIP_ERROR EventManagement::LogEventImpl(const ConcreteEventPath& path, PriorityLevel priority,
                                         FabricIndex fabric, FieldsFn fn, void* ctx,
                                         EventNumber& number) {
    EventRecord rec;
    TLVWriter w;
    w.Init(rec.data, sizeof(rec.data));
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(fn(ctx, w));
    ReturnErrorOnFailure(w.EndContainer(outer));
    ReturnErrorOnFailure(w.Finalize());
    rec.dataLen = static_cast<uint8_t>(w.GetLengthWritten());
    // A number is used only once the storage says no later start will hand it out again.
    if (mStorage != nullptr && mNextNumber >= mCeiling)
        ReturnErrorOnFailure(SaveCeiling(mNextNumber + kEventNumberEpoch));
    rec.number = mNextNumber++;
    rec.path = path;
    rec.priority = priority;
    rec.fabricIndex = fabric;
    rec.systemTimeMs = System::Clock::SystemClock().GetMonotonicMilliseconds64().count();
    // A full log drops its oldest event.
    if (mCount == kMaxEvents) {
        // With the head at 23 and 24 events stored, the head becomes 0 and the count 23, so the
        // new record goes to (0 + 23) % 24, the slot just given up.
        mHead = (mHead + 1) % kMaxEvents;
        --mCount;
    }
    mRing[(mHead + mCount) % kMaxEvents] = rec;
    ++mCount;
    number = rec.number;
    if (mListener != nullptr)
        mListener(mRing[(mHead + mCount - 1) % kMaxEvents]);
    return CHIP_NO_ERROR;
}

// Numbers rise along the ring, so the first match is the oldest one wanted. The pointer leads into
// the ring, and a later log can overwrite its slot.
const EventRecord* EventManagement::FirstFrom(EventNumber min) const {
    for (size_t i = 0; i < mCount; ++i) {
        const EventRecord& r = mRing[(mHead + i) % kMaxEvents];
        if (r.number >= min)
            return &r;
    }
    return nullptr;
}

// Searches again by number instead of stepping to the next slot.
const EventRecord* EventManagement::Next(const EventRecord* after) const {
    return after == nullptr ? nullptr : FirstFrom(after->number + 1);
}

CHIP_ERROR EncodeEventReport(TLVWriter& w, const EventRecord& rec) {
    TLVType report, data, path;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, report));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(1), kTLVType_Structure, data));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(0), kTLVType_List, path));
    ReturnErrorOnFailure(w.Put(ContextTag(1), rec.path.endpoint));
    ReturnErrorOnFailure(w.Put(ContextTag(2), rec.path.cluster));
    ReturnErrorOnFailure(w.Put(ContextTag(3), rec.path.event));
    ReturnErrorOnFailure(w.EndContainer(path));
    ReturnErrorOnFailure(w.Put(ContextTag(1), rec.number));
    ReturnErrorOnFailure(w.Put(ContextTag(2), static_cast<uint8_t>(rec.priority)));
    ReturnErrorOnFailure(w.Put(ContextTag(4), rec.systemTimeMs));
    TLVReader r;
    r.Init(rec.data, rec.dataLen);
    // The reader must stand on the stored structure before CopyElement can write it again under
    // context tag 7.
    ReturnErrorOnFailure(r.Next());
    ReturnErrorOnFailure(w.CopyElement(ContextTag(7), r));
    ReturnErrorOnFailure(w.EndContainer(data));
    return w.EndContainer(report);
}

}  // namespace chip::app
