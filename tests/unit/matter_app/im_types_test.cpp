/*
 * Checks how Matter paths, statuses and version filters are read from and written to TLV bytes.
 * Input goes through DecodeOne, which puts a reader on the first element and passes it to a lambda
 * that decodes into a variable of the test. Encoders write to a stack buffer that is compared with
 * exact bytes. In those bytes 0x15 opens a structure, 0x17 a list, 0x18 closes either, and 0x24
 * starts a one-byte unsigned value whose context tag is the next byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chip/app/im_types.h"

using namespace chip;
using namespace chip::app;
using namespace chip::TLV;

namespace {

using Bytes = std::vector<uint8_t>;

// Parses `in` as one element and runs the decoder on it.
template <typename F>
CHIP_ERROR DecodeOne(const Bytes& in, F&& decode) {
    TLVReader r;
    r.Init(in.data(), in.size());
    // The decoders expect a reader already standing on the element. An error from this step is
    // returned like a decoder error, so callers cannot tell the two apart.
    ReturnErrorOnFailure(r.Next());
    return decode(r);
}

TEST(AttributePathIB, DecodesConcreteWildcardAndListIndexForms) {
    // [2 = 1, 3 = 6, 4 = 0]
    AttributePathParams p;
    ASSERT_EQ(DecodeOne({0x17, 0x24, 0x02, 0x01, 0x24, 0x03, 0x06, 0x24, 0x04, 0x00, 0x18},
                        [&](TLVReader& r) { return DecodeAttributePathIB(r, p); }),
              CHIP_NO_ERROR);
    EXPECT_FALSE(p.IsWildcard());
    EXPECT_TRUE(p.Matches({1, 6, 0}));
    // Only the endpoint differs from the path that matched, so this fails if endpoint 0 is taken
    // for "not set".
    EXPECT_FALSE(p.Matches({0, 6, 0}));

    // [] : everything; [5 = null]: append to a list.
    ASSERT_EQ(DecodeOne({0x17, 0x18}, [&](TLVReader& r) { return DecodeAttributePathIB(r, p); }),
              CHIP_NO_ERROR);
    // p still held endpoint 1, cluster 6 and attribute 0 from the decode above, so this also shows
    // that decoding an empty path clears old fields.
    EXPECT_TRUE(p.IsWildcard());
    EXPECT_TRUE(p.Matches({7, 0x1D, 0xFFFD}));
    ASSERT_EQ(DecodeOne({0x17, 0x34, 0x05, 0x18},
                        [&](TLVReader& r) { return DecodeAttributePathIB(r, p); }),
              CHIP_NO_ERROR);
    // Two fields keep "no index given" apart from "index given as null": here the first is true
    // while the optional stays empty.
    EXPECT_TRUE(p.hasListIndex);
    EXPECT_FALSE(p.listIndex.has_value());
}

TEST(AttributePathIB, RejectsMalformedPaths) {
    // Each input breaks one rule. In "endpoint too large", 0x26 marks a four-byte little-endian
    // value, so 00 00 01 00 is 65536, one more than 16 bits hold. In "anonymous member", 0x04 is a
    // one-byte value without a tag.
    const struct {
        const char* name;
        Bytes in;
    } cases[] = {
        {"structure instead of list", {0x15, 0x24, 0x02, 0x01, 0x18}},
        {"unknown tag", {0x17, 0x24, 0x09, 0x01, 0x18}},
        {"repeated endpoint", {0x17, 0x24, 0x02, 0x01, 0x24, 0x02, 0x02, 0x18}},
        {"endpoint too large", {0x17, 0x26, 0x02, 0x00, 0x00, 0x01, 0x00, 0x18}},
        {"endpoint as string", {0x17, 0x2C, 0x02, 0x01, 0x41, 0x18}},
        {"anonymous member", {0x17, 0x04, 0x01, 0x18}},
    };
    for (const auto& c : cases) {
        AttributePathParams p;
        EXPECT_NE(DecodeOne(c.in, [&](TLVReader& r) { return DecodeAttributePathIB(r, p); }),
                  CHIP_NO_ERROR)
            << c.name;
    }
}

TEST(CommandPathIB, RoundTripsAndNeedsAllThreeParts) {
    uint8_t buf[32];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    const ConcreteCommandPath path{1, 0x0006, 0x02};
    ASSERT_EQ(EncodeCommandPathIB(w, AnonymousTag(), path), CHIP_NO_ERROR);
    // Command paths number their members 0, 1, 2, while attribute paths use 2, 3, 4 for endpoint,
    // cluster and attribute.
    EXPECT_EQ(Bytes(buf, buf + w.GetLengthWritten()),
              (Bytes{0x17, 0x24, 0x00, 0x01, 0x24, 0x01, 0x06, 0x24, 0x02, 0x02, 0x18}));
    ConcreteCommandPath back;
    ASSERT_EQ(DecodeOne(Bytes(buf, buf + w.GetLengthWritten()),
                        [&](TLVReader& r) { return DecodeCommandPathIB(r, back); }),
              CHIP_NO_ERROR);
    EXPECT_EQ(back, path);
    // The same bytes without member 2, the command: a command path has no wildcard form, so a gap
    // is an error.
    EXPECT_EQ(DecodeOne({0x17, 0x24, 0x00, 0x01, 0x24, 0x01, 0x06, 0x18},
                        [&](TLVReader& r) { return DecodeCommandPathIB(r, back); }),
              CHIP_ERROR_INVALID_ARGUMENT);
}

TEST(StatusIB, CarriesClusterStatusOnlyWhenGiven) {
    uint8_t buf[32];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    ASSERT_EQ(EncodeStatusIB(w, AnonymousTag(), Status::UnsupportedCommand), CHIP_NO_ERROR);
    // Without a cluster status the structure ends right after member 0; no null or zero is written
    // for member 1.
    EXPECT_EQ(Bytes(buf, buf + w.GetLengthWritten()), (Bytes{0x15, 0x24, 0x00, 0x81, 0x18}));
    Status s;
    std::optional<uint8_t> cluster;
    ASSERT_EQ(DecodeOne({0x15, 0x24, 0x00, 0x01, 0x24, 0x01, 0x03, 0x18},
                        [&](TLVReader& r) { return DecodeStatusIB(r, s, cluster); }),
              CHIP_NO_ERROR);
    EXPECT_EQ(s, Status::Failure);
    EXPECT_EQ(cluster, uint8_t{3});
    // The status member is required, even though s and cluster still hold values from the decode
    // before.
    EXPECT_EQ(DecodeOne({0x15, 0x18}, [&](TLVReader& r) { return DecodeStatusIB(r, s, cluster); }),
              CHIP_ERROR_INVALID_ARGUMENT);
}

TEST(DataVersionFilterIB, NeedsPathAndVersion) {
    DataVersionFilter f;
    // {0 = [1 = 1, 2 = 6], 1 = 0x12345678}
    ASSERT_EQ(DecodeOne({0x15, 0x37, 0x00, 0x24, 0x01, 0x01, 0x24, 0x02, 0x06, 0x18, 0x26, 0x01,
                         0x78, 0x56, 0x34, 0x12, 0x18},
                        [&](TLVReader& r) { return DecodeDataVersionFilterIB(r, f); }),
              CHIP_NO_ERROR);
    EXPECT_EQ(f.path, (ConcreteClusterPath{1, 6}));
    EXPECT_EQ(f.version, 0x12345678u);
    // Only the version is present. The path decoded earlier into f must not stand in for the
    // missing one.
    EXPECT_EQ(DecodeOne({0x15, 0x26, 0x01, 0x78, 0x56, 0x34, 0x12, 0x18},
                        [&](TLVReader& r) { return DecodeDataVersionFilterIB(r, f); }),
              CHIP_ERROR_INVALID_ARGUMENT);
}

}  // namespace
