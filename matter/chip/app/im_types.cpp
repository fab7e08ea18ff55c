/*
 * Translates interaction-model paths, statuses and data-version filters between TLV and plain
 * structs. The decoders share one container walk, which checks the container type, refuses members
 * without a context tag and hands each tag number to a lambda that reads the value in place. Where
 * members are required, the lambda notes which ones it met and the decoder checks the notes after
 * the walk, so member order is not enforced. Encoders write members in ascending tag order and
 * pass on the first error.
 */
#include "chip/app/im_types.h"

namespace chip::app {

using namespace chip::TLV;

namespace {

// Walks a container's context-tagged members; fn(tagNumber) handles each.
template <typename F>
CHIP_ERROR ForEachMember(TLVReader& reader, TLVType expected, F&& fn) {
    // The reader must already stand on the container. A structure where a list is expected fails
    // here, before the reader has moved.
    VerifyOrReturnError(reader.GetType() == expected, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    // Next() leaves the loop on any error. Only END_OF_TLV means the container was read to its
    // end; the check below passes on the rest.
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(reader.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        // fn finds the reader on the member and must leave it at this level, so a nested container
        // has to be entered and exited again within fn.
        ReturnErrorOnFailure(fn(reader.GetTag().Number()));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

template <typename T>
CHIP_ERROR GetOptional(TLVReader& r, std::optional<T>& out) {
    // Read into a local first, so out keeps its old value when Get fails.
    T v;
    ReturnErrorOnFailure(r.Get(v));
    out = v;
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR DecodeAttributePathIB(TLVReader& reader, AttributePathParams& path) {
    // Cleared first so that a reused struct carries no part of an earlier path; a tag that never
    // appears leaves its optional empty.
    path = AttributePathParams();
    uint32_t seen = 0;
    return ForEachMember(reader, kTLVType_List, [&](uint32_t tag) -> CHIP_ERROR {
        // Bit n of seen stands for tag n. The range test comes first and keeps the shift valid; a
        // second tag 3 finds bit 0x08 set and is refused as a duplicate.
        VerifyOrReturnError(tag <= 5 && !(seen & (1u << tag)), CHIP_ERROR_INVALID_TLV_TAG);
        seen |= 1u << tag;
        switch (tag) {
            case 0: {
                // Read only to check that the value is a boolean; the flag itself is dropped.
                bool compression;
                return reader.Get(compression);
            }
            case 1:
                return GetOptional(reader, path.node);
            case 2:
                return GetOptional(reader, path.endpoint);
            case 3:
                return GetOptional(reader, path.cluster);
            case 4:
                return GetOptional(reader, path.attribute);
            default:
                // Tag 5 is the one left after the range check. A null index sets hasListIndex and
                // leaves listIndex empty, a number sets both, so callers must look at the two
                // together.
                path.hasListIndex = true;
                if (reader.IsNull())
                    return CHIP_NO_ERROR;
                return GetOptional(reader, path.listIndex);
        }
    });
}

CHIP_ERROR EncodeAttributePathIB(TLVWriter& writer, Tag tag, const ConcreteAttributePath& path) {
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_List, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), path.endpoint));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), path.cluster));
    ReturnErrorOnFailure(writer.Put(ContextTag(4), path.attribute));
    return writer.EndContainer(outer);
}

CHIP_ERROR DecodeCommandPathIB(TLVReader& reader, ConcreteCommandPath& path) {
    // path is written member by member, so after an error it can hold a mix of old and new values.
    uint32_t seen = 0;
    const CHIP_ERROR err = ForEachMember(reader, kTLVType_List, [&](uint32_t tag) -> CHIP_ERROR {
        VerifyOrReturnError(tag <= 2 && !(seen & (1u << tag)), CHIP_ERROR_INVALID_TLV_TAG);
        seen |= 1u << tag;
        switch (tag) {
            case 0:
                return reader.Get(path.endpoint);
            case 1:
                return reader.Get(path.cluster);
            default:
                return reader.Get(path.command);
        }
    });
    ReturnErrorOnFailure(err);
    // 0x7 is bits 0, 1 and 2 together: endpoint and cluster without a command give 0x3 and fail.
    VerifyOrReturnError(seen == 0x7, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EncodeCommandPathIB(TLVWriter& writer, Tag tag, const ConcreteCommandPath& path) {
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_List, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), path.endpoint));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), path.cluster));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), path.command));
    return writer.EndContainer(outer);
}

CHIP_ERROR EncodeStatusIB(TLVWriter& writer, Tag tag, Status status,
                          std::optional<uint8_t> clusterStatus) {
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint8_t>(status)));
    // An absent cluster status is left out altogether; DecodeStatusIB turns the missing tag back
    // into an empty optional.
    if (clusterStatus)
        ReturnErrorOnFailure(writer.Put(ContextTag(1), *clusterStatus));
    return writer.EndContainer(outer);
}

CHIP_ERROR DecodeStatusIB(TLVReader& reader, Status& status,
                          std::optional<uint8_t>& clusterStatus) {
    bool haveStatus = false;
    clusterStatus.reset();
    const CHIP_ERROR err =
        ForEachMember(reader, kTLVType_Structure, [&](uint32_t tag) -> CHIP_ERROR {
            if (tag == 0) {
                uint8_t v;
                ReturnErrorOnFailure(reader.Get(v));
                // The cast takes any byte, so status can hold a value that has no enumerator.
                status = static_cast<Status>(v);
                haveStatus = true;
            } else if (tag == 1) {
                return GetOptional(reader, clusterStatus);
            }
            // Other tags are passed over here, whereas the two path decoders refuse them.
            return CHIP_NO_ERROR;
        });
    ReturnErrorOnFailure(err);
    VerifyOrReturnError(haveStatus, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DecodeDataVersionFilterIB(TLVReader& reader, DataVersionFilter& filter) {
    uint32_t seen = 0;
    const CHIP_ERROR err =
        ForEachMember(reader, kTLVType_Structure, [&](uint32_t tag) -> CHIP_ERROR {
            if (tag == 0) {
                // The cluster path is a list inside the structure, so it gets its own walk and its
                // own mask: 1 for endpoint, 2 for cluster, 3 when both were read.
                uint32_t pathSeen = 0;
                const CHIP_ERROR pathErr =
                    ForEachMember(reader, kTLVType_List, [&](uint32_t t) -> CHIP_ERROR {
                        if (t == 1) {
                            pathSeen |= 1;
                            return reader.Get(filter.path.endpoint);
                        }
                        if (t == 2) {
                            pathSeen |= 2;
                            return reader.Get(filter.path.cluster);
                        }
                        return CHIP_NO_ERROR;  // node
                    });
                ReturnErrorOnFailure(pathErr);
                VerifyOrReturnError(pathSeen == 3, CHIP_ERROR_INVALID_ARGUMENT);
                seen |= 1;
            } else if (tag == 1) {
                ReturnErrorOnFailure(reader.Get(filter.version));
                seen |= 2;
            }
            return CHIP_NO_ERROR;
        });
    ReturnErrorOnFailure(err);
    // A filter with a version but no path gives 2 and fails.
    VerifyOrReturnError(seen == 3, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// outer must be the value StartContainer gave for the message structure. Call this last, since
// nothing can be added once the container is closed.
CHIP_ERROR EncodeRevisionAndEnd(TLVWriter& writer, TLVType outer) {
    ReturnErrorOnFailure(writer.Put(ContextTag(Protocols::InteractionModel::kRevisionTag),
                                    Protocols::InteractionModel::kInteractionModelRevision));
    return writer.EndContainer(outer);
}

}  // namespace chip::app
