/*
 * Checks the TLV reader and writer against each other and against fixed octets written as hex. A
 * shared table pairs writer calls with their expected encoding; one test runs it forwards through
 * Encode, another runs it back through Walk, which decodes with the typed getters and writes the
 * values out again. The other tests use small hand-made inputs to pin range checks, container
 * rules, malformed data, buffer limits and tag forms. Reader tests follow a cursor: Next has to
 * succeed before a getter is used, and a container must be entered before its members can be seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "chip/tlv/tlv.h"

using namespace chip;
using namespace chip::TLV;

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped first and the digits then taken in pairs, so they may be grouped freely: "00
// 2a" and "002a" both give the octets 0x00, 0x2a. A last digit without a partner is ignored.
Bytes Hex(const char* text) {
    Bytes out;
    std::string s;
    for (const char* p = text; *p; ++p) {
        if (*p != ' ')
            s += *p;
    }
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs one fill function on a fresh writer and returns the octets it produced. Failures are
// recorded with EXPECT, not ASSERT, because a function that returns a value cannot use ASSERT; the
// octets written so far are still returned. Finalize also catches a fill that leaves a container
// open.
Bytes Encode(const std::function<CHIP_ERROR(TLVWriter&)>& fill) {
    uint8_t buf[128];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    EXPECT_EQ(fill(w), CHIP_NO_ERROR);
    EXPECT_EQ(w.Finalize(), CHIP_NO_ERROR);
    return Bytes(buf, buf + w.GetLengthWritten());
}

// Re-encodes what the reader sees through the typed getters, so that a faithful reader turns
// every minimal encoding back into itself.
CHIP_ERROR Reencode(TLVReader& r, TLVWriter& w) {
    // One pass of the loop handles one element, and one call handles one container level. The end
    // of the input and the end of an entered container both show up as END_OF_TLV, so the same
    // exit serves the top level and the recursive calls.
    for (;;) {
        CHIP_ERROR err = r.Next();
        if (err == CHIP_ERROR_END_OF_TLV)
            return CHIP_NO_ERROR;
        ReturnErrorOnFailure(err);
        const Tag tag = r.GetTag();
        switch (r.GetType()) {
            // Signed and unsigned elements need separate cases: 42 is "00 2a" signed but "04 2a"
            // unsigned, and one shared getter would lose the difference. Reading into 64 bits
            // accepts every width, and the writer then picks the shortest form again.
            case kTLVType_SignedInteger: {
                int64_t v;
                ReturnErrorOnFailure(r.Get(v));
                ReturnErrorOnFailure(w.Put(tag, v));
                break;
            }
            case kTLVType_UnsignedInteger: {
                uint64_t v;
                ReturnErrorOnFailure(r.Get(v));
                ReturnErrorOnFailure(w.Put(tag, v));
                break;
            }
            case kTLVType_Boolean: {
                bool v;
                ReturnErrorOnFailure(r.Get(v));
                ReturnErrorOnFailure(w.Put(tag, v));
                break;
            }
            case kTLVType_FloatingPointNumber: {
                float f;
                double d;
                // The float getter is tried first and has to refuse an 8-octet element. Were it to
                // accept one, the double 0.0 would come back as a 5-octet float instead of the 9
                // octets it was read from.
                if (r.Get(f) == CHIP_NO_ERROR) {
                    ReturnErrorOnFailure(w.Put(tag, f));
                } else {
                    ReturnErrorOnFailure(r.Get(d));
                    ReturnErrorOnFailure(w.Put(tag, d));
                }
                break;
            }
            case kTLVType_UTF8String: {
                CharSpan v;
                ReturnErrorOnFailure(r.Get(v));
                ReturnErrorOnFailure(w.Put(tag, v));
                break;
            }
            case kTLVType_ByteString: {
                ByteSpan v;
                ReturnErrorOnFailure(r.Get(v));
                ReturnErrorOnFailure(w.Put(tag, v));
                break;
            }
            case kTLVType_Null:
                ReturnErrorOnFailure(w.PutNull(tag));
                break;
            // Structures, arrays and lists land here. The writer's container is started first,
            // while the reader still stands on the container element and can report its type. Each
            // recursion level keeps its own rOuter and wOuter, which restore the enclosing
            // container on the way out.
            default: {
                TLVType rOuter, wOuter;
                ReturnErrorOnFailure(w.StartContainer(tag, r.GetType(), wOuter));
                ReturnErrorOnFailure(r.EnterContainer(rOuter));
                ReturnErrorOnFailure(Reencode(r, w));
                ReturnErrorOnFailure(r.ExitContainer(rOuter));
                ReturnErrorOnFailure(w.EndContainer(wOuter));
                break;
            }
        }
    }
}

// Decodes the whole input and returns the first error from any step, or success. Without out it
// serves as a plain validity check; with out it hands over the re-encoded octets, which are stored
// on success and left alone on failure.
CHIP_ERROR Walk(const Bytes& in, Bytes* out = nullptr) {
    TLVReader r;
    r.Init(in.data(), in.size());
    // A minimal encoding comes back at its own length, so the input size is enough; the 16 octets
    // are slack.
    std::vector<uint8_t> buf(in.size() + 16);
    TLVWriter w;
    w.Init(buf.data(), buf.size());
    ReturnErrorOnFailure(Reencode(r, w));
    if (out)
        *out = Bytes(buf.data(), buf.data() + w.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// One table row: fill makes the writer calls, hex is the exact result expected, and name
// identifies the row in a failure message.
struct Example {
    const char* name;
    std::function<CHIP_ERROR(TLVWriter&)> fill;
    const char* hex;
};

// Wraps body in a container of any type, not just a structure. If body fails, the error is
// returned with the container still open, so the writer must not be used as if the element were
// complete.
CHIP_ERROR Struct(TLVWriter& w, Tag tag, TLVType type,
                  const std::function<CHIP_ERROR(TLVWriter&)>& body) {
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(tag, type, outer));
    ReturnErrorOnFailure(body(w));
    return w.EndContainer(outer);
}

// The lambdas in the table refer to this object and read it when they run, not when the table is
// built.
const Tag A = AnonymousTag();

// The encoding examples published with the TLV format.
const std::vector<Example> kExamples = {
    {"false", [](TLVWriter& w) { return w.Put(A, false); }, "08"},
    {"true", [](TLVWriter& w) { return w.Put(A, true); }, "09"},
    {"int8 42", [](TLVWriter& w) { return w.Put(A, int8_t{42}); }, "00 2a"},
    {"int8 -17", [](TLVWriter& w) { return w.Put(A, int8_t{-17}); }, "00 ef"},
    {"uint8 42", [](TLVWriter& w) { return w.Put(A, uint8_t{42}); }, "04 2a"},
    {"int32 -170000", [](TLVWriter& w) { return w.Put(A, int32_t{-170000}); }, "02 f0 67 fd ff"},
    {"int64 40000000000", [](TLVWriter& w) { return w.Put(A, int64_t{40000000000}); },
     "03 00 90 2f 50 09 00 00 00"},
    {"utf8 Hello!", [](TLVWriter& w) { return w.PutString(A, "Hello!"); },
     "0c 06 48 65 6c 6c 6f 21"},
    {"utf8 Tschüs", [](TLVWriter& w) { return w.PutString(A, "Tsch\xc3\xbcs"); },
     "0c 07 54 73 63 68 c3 bc 73"},
    {"octets",
     [](TLVWriter& w) {
         const uint8_t b[] = {0, 1, 2, 3, 4};
         return w.Put(A, ByteSpan(b));
     },
     "10 05 00 01 02 03 04"},
    {"null", [](TLVWriter& w) { return w.PutNull(A); }, "14"},
    {"float 0", [](TLVWriter& w) { return w.Put(A, 0.0f); }, "0a 00 00 00 00"},
    {"float 1/3", [](TLVWriter& w) { return w.Put(A, 1.0f / 3.0f); }, "0a ab aa aa 3e"},
    {"float 17.9", [](TLVWriter& w) { return w.Put(A, 17.9f); }, "0a 33 33 8f 41"},
    {"float inf", [](TLVWriter& w) { return w.Put(A, std::numeric_limits<float>::infinity()); },
     "0a 00 00 80 7f"},
    {"float -inf", [](TLVWriter& w) { return w.Put(A, -std::numeric_limits<float>::infinity()); },
     "0a 00 00 80 ff"},
    {"double 0", [](TLVWriter& w) { return w.Put(A, 0.0); }, "0b 00 00 00 00 00 00 00 00"},
    {"double 1/3", [](TLVWriter& w) { return w.Put(A, 1.0 / 3.0); }, "0b 55 55 55 55 55 55 d5 3f"},
    {"double 17.9", [](TLVWriter& w) { return w.Put(A, 17.9); }, "0b 66 66 66 66 66 e6 31 40"},
    {"double inf", [](TLVWriter& w) { return w.Put(A, std::numeric_limits<double>::infinity()); },
     "0b 00 00 00 00 00 00 f0 7f"},
    {"double -inf", [](TLVWriter& w) { return w.Put(A, -std::numeric_limits<double>::infinity()); },
     "0b 00 00 00 00 00 00 f0 ff"},
    {"empty structure",
     [](TLVWriter& w) {
         return Struct(w, A, kTLVType_Structure, [](TLVWriter&) { return CHIP_NO_ERROR; });
     },
     "15 18"},
    {"empty array",
     [](TLVWriter& w) {
         return Struct(w, A, kTLVType_Array, [](TLVWriter&) { return CHIP_NO_ERROR; });
     },
     "16 18"},
    {"empty list",
     [](TLVWriter& w) {
         return Struct(w, A, kTLVType_List, [](TLVWriter&) { return CHIP_NO_ERROR; });
     },
     "17 18"},
    {"structure {0 = 42, 1 = -17}",
     [](TLVWriter& w) {
         // The control octet 0x20 combines a context tag with a 1-octet signed integer, so member
         // 0 becomes "20 00 2a" and member 1 "20 01 ef". The closing 0x18 comes from EndContainer
         // in Struct.
         return Struct(w, A, kTLVType_Structure, [](TLVWriter& s) {
             ReturnErrorOnFailure(s.Put(ContextTag(0), int8_t{42}));
             return s.Put(ContextTag(1), int8_t{-17});
         });
     },
     "15 20 00 2a 20 01 ef 18"},
    {"array [0, 1, 2, 3, 4]",
     [](TLVWriter& w) {
         return Struct(w, A, kTLVType_Array, [](TLVWriter& s) {
             // The int8_t index selects the signed overload, hence the control octet 00 before
             // each value; an unsigned index would give 04.
             for (int8_t i = 0; i < 5; ++i)
                 ReturnErrorOnFailure(s.Put(A, i));
             return CHIP_NO_ERROR;
         });
     },
     "16 00 00 00 01 00 02 00 03 00 04 18"},
    {"list [1, 0 = 42, 2, 3, 0 = -17]",
     [](TLVWriter& w) {
         // A list may mix anonymous and context tags and may repeat a tag. Tag 0 occurs twice
         // here, and both entries must keep their place in the order.
         return Struct(w, A, kTLVType_List, [](TLVWriter& s) {
             ReturnErrorOnFailure(s.Put(A, int8_t{1}));
             ReturnErrorOnFailure(s.Put(ContextTag(0), int8_t{42}));
             ReturnErrorOnFailure(s.Put(A, int8_t{2}));
             ReturnErrorOnFailure(s.Put(A, int8_t{3}));
             return s.Put(ContextTag(0), int8_t{-17});
         });
     },
     "17 00 01 20 00 2a 00 02 00 03 20 00 ef 18"},
    {"array [42, -170000, {}, 17.9, \"Hello!\"]",
     [](TLVWriter& w) {
         // Mixes widths and types in one array. The empty structure inside contributes its own "15
         // 18", so two end markers appear in the output, and the last one closes the array.
         return Struct(w, A, kTLVType_Array, [](TLVWriter& s) {
             ReturnErrorOnFailure(s.Put(A, int8_t{42}));
             ReturnErrorOnFailure(s.Put(A, int32_t{-170000}));
             ReturnErrorOnFailure(
                 Struct(s, A, kTLVType_Structure, [](TLVWriter&) { return CHIP_NO_ERROR; }));
             ReturnErrorOnFailure(s.Put(A, 17.9f));
             return s.PutString(A, "Hello!");
         });
     },
     "16 00 2a 02 f0 67 fd ff 15 18 0a 33 33 8f 41 0c 06 48 65 6c 6c 6f 21 18"},
    {"common profile tag 1", [](TLVWriter& w) { return w.Put(CommonTag(1), uint8_t{42}); },
     "44 01 00 2a"},
    {"common profile tag 100000",
     [](TLVWriter& w) { return w.Put(CommonTag(100000), uint8_t{42}); }, "64 a0 86 01 00 2a"},
    {"fully qualified 2-octet tag",
     [](TLVWriter& w) { return w.Put(ProfileTag(0xFFF1, 0xDEED, 1), uint8_t{42}); },
     "c4 f1 ff ed de 01 00 2a"},
    {"fully qualified 4-octet tag",
     [](TLVWriter& w) { return w.Put(ProfileTag(0xFFF1, 0xDEED, 0xAA55FEED), uint8_t{42}); },
     "e4 f1 ff ed de ed fe 55 aa 2a"},
    {"structure with fully qualified tags",
     [](TLVWriter& w) {
         // Vendor, profile and tag number are written in that order, each low octet first: 0xFFF1,
         // 0xDEED and 1 give "f1 ff ed de 01 00". A number that fits 16 bits takes the 2-octet
         // form, so 0xAA55 ends up as "55 aa".
         return Struct(w, ProfileTag(0xFFF1, 0xDEED, 1), kTLVType_Structure, [](TLVWriter& s) {
             return s.Put(ProfileTag(0xFFF1, 0xDEED, 0xAA55), uint8_t{42});
         });
     },
     "d5 f1 ff ed de 01 00 c4 f1 ff ed de 55 aa 2a 18"},
};

TEST(TlvExamples, WriterProducesPublishedEncodings) {
    for (const auto& ex : kExamples) {
        SCOPED_TRACE(ex.name);
        // Compares whole vectors, so surplus or missing octets fail as well as wrong ones.
        EXPECT_EQ(Encode(ex.fill), Hex(ex.hex));
    }
}

TEST(TlvExamples, ReaderDecodesPublishedEncodingsBackToThemselves) {
    for (const auto& ex : kExamples) {
        SCOPED_TRACE(ex.name);
        Bytes out;
        // A row that cannot be decoded ends the test here, since out would hold nothing worth
        // comparing.
        ASSERT_EQ(Walk(Hex(ex.hex), &out), CHIP_NO_ERROR);
        EXPECT_EQ(out, Hex(ex.hex));
    }
}

TEST(TlvReader, DecodesValuesTagsAndWiderThanNeededIntegers) {
    // int16 42 written in two octets, a context tag inside a structure, an implicit tag.
    const Bytes in = Hex("01 2a 00  15 24 01 2a 18  84 01 00 2a");
    TLVReader r;
    r.Init(in.data(), in.size());
    // An implicit tag carries just its number, so the profile must be known before Next reaches
    // "84 01 00 2a".
    r.ImplicitProfileId = 0x12345678;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // The getter judges the value and not the encoded width: 42 was written in two octets but
    // still fits int8_t.
    int8_t i8;
    ASSERT_EQ(r.Get(i8), CHIP_NO_ERROR);
    EXPECT_EQ(i8, 42);
    uint8_t u8;
    // Signedness is checked before range, so a signed element is refused by an unsigned getter
    // although 42 would fit.
    EXPECT_EQ(r.Get(u8), CHIP_ERROR_WRONG_TLV_TYPE);

    ASSERT_EQ(r.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    TLVType outer;
    ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
    ASSERT_EQ(r.Get(u8), CHIP_NO_ERROR);
    EXPECT_EQ(u8, 42);
    // Succeeds because tag 1 was the last member; a further element in the structure would be an
    // error.
    EXPECT_EQ(r.VerifyEndOfContainer(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);  // stays at the end
    ASSERT_EQ(r.ExitContainer(outer), CHIP_NO_ERROR);

    // The number 1 from the input joined with the configured profile must equal the fully
    // qualified tag asked for.
    ASSERT_EQ(r.Next(ProfileTag(0x12345678, 1)), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
}

// Every length-field width of both string types, each followed by an element that is only found
// where it is if the length was read with the right width.
TEST(TlvReader, StringsWithEveryLengthFieldWidth) {
    struct Case {
        const char* name;
        const char* hex;
        bool utf8;
        const char* value;
    };
    const Case cases[] = {
        {"utf8, 1-octet length", "0c 03 61 62 63  04 07", true, "abc"},
        {"utf8, 2-octet length", "0d 03 00 61 62 63  04 07", true, "abc"},
        {"utf8, 4-octet length", "0e 03 00 00 00 61 62 63  04 07", true, "abc"},
        {"utf8, 8-octet length", "0f 03 00 00 00 00 00 00 00 61 62 63  04 07", true, "abc"},
        {"bytes, 1-octet length", "10 02 01 02  04 07", false, "\x01\x02"},
        {"bytes, 2-octet length", "11 02 00 01 02  04 07", false, "\x01\x02"},
        {"bytes, 4-octet length", "12 02 00 00 00 01 02  04 07", false, "\x01\x02"},
        {"bytes, 8-octet length", "13 02 00 00 00 00 00 00 00 01 02  04 07", false, "\x01\x02"},
    };
    for (const Case& c : cases) {
        const Bytes in = Hex(c.hex);
        TLVReader r;
        r.Init(in.data(), in.size());
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR) << c.name;
        // Built from a C string, so it ends at the first zero octet; the byte-string values in the
        // table must not contain one.
        const std::string expected(c.value);
        EXPECT_EQ(r.GetLength(), expected.size()) << c.name;
        if (c.utf8) {
            CharSpan v;
            ASSERT_EQ(r.Get(v), CHIP_NO_ERROR) << c.name;
            EXPECT_EQ(std::string(v.data(), v.size()), expected) << c.name;
        } else {
            ByteSpan v;
            ASSERT_EQ(r.Get(v), CHIP_NO_ERROR) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), v.size()), expected)
                << c.name;
        }
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR) << c.name;
        // Reading 7 proves that Next landed exactly behind the string. A length read two octets
        // too narrow would leave length octets to be taken for text and shift everything that
        // follows.
        uint8_t after = 0;
        ASSERT_EQ(r.Get(after), CHIP_NO_ERROR) << c.name;
        EXPECT_EQ(after, 7) << c.name;
        EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV) << c.name;
    }
    // Lengths that only the wide fields can express, far beyond the input, are errors.
    for (const char* hex : {"0e 00 00 00 80 61", "0f 00 00 00 00 01 00 00 00 61",
                            "13 ff ff ff ff ff ff ff ff 01"}) {
        // The second input has length 2^32, whose low 32 bits are zero: cut to 32 bits it would
        // pass for an empty string. The third has the largest 64-bit length, which would wrap if
        // it were added to a position before the comparison.
        const Bytes in = Hex(hex);
        TLVReader r;
        r.Init(in.data(), in.size());
        EXPECT_NE(r.Next(), CHIP_NO_ERROR) << hex;
    }
}

TEST(TlvReader, IntegerGettersCheckRange) {
    uint8_t buf[32];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    // Each value is just outside one type and inside the next: 300 exceeds 255, -129 is one below
    // the int8_t minimum, and the last needs all 64 bits.
    ASSERT_EQ(w.Put(A, uint16_t{300}), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(A, int32_t{-129}), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(A, uint64_t{0xFFFFFFFFFFFFFFFF}), CHIP_NO_ERROR);
    TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    uint8_t u8;
    uint16_t u16;
    EXPECT_EQ(r.Get(u8), CHIP_ERROR_INVALID_INTEGER_VALUE);
    // A failed getter leaves the reader on the element, so the same value can be read again with a
    // wider type.
    ASSERT_EQ(r.Get(u16), CHIP_NO_ERROR);
    EXPECT_EQ(u16, 300);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    int8_t i8;
    int16_t i16;
    EXPECT_EQ(r.Get(i8), CHIP_ERROR_INVALID_INTEGER_VALUE);
    ASSERT_EQ(r.Get(i16), CHIP_NO_ERROR);
    EXPECT_EQ(i16, -129);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    uint64_t u64;
    uint32_t u32;
    EXPECT_EQ(r.Get(u32), CHIP_ERROR_INVALID_INTEGER_VALUE);
    ASSERT_EQ(r.Get(u64), CHIP_NO_ERROR);
    EXPECT_EQ(u64, 0xFFFFFFFFFFFFFFFFu);
}

// The expected code is that of the first failing step in Walk, which may be Next, a getter or a
// container call.
struct Malformed {
    const char* name;
    const char* hex;
    CHIP_ERROR expected;
};

TEST(TlvReader, RejectsMalformedInput) {
    // Most rows break one rule in otherwise valid input. In "15 38 01" the octet 0x38 is an end
    // marker with the context tag form. "c0 af" spells the slash, 0x2f, in two octets where one is
    // enough, "ed a0 80" would be the surrogate U+D800, and "41 e2" ends after a lead octet. The
    // implicit tag fails because Walk sets no profile.
    const Malformed cases[] = {
        {"truncated integer", "02 f0 67", CHIP_ERROR_TLV_UNDERRUN},
        {"truncated tag", "c4 f1 ff ed", CHIP_ERROR_TLV_UNDERRUN},
        {"string longer than data", "0c 06 48 65", CHIP_ERROR_TLV_UNDERRUN},
        {"8-octet length past data", "13 ff ff ff ff ff ff ff ff 00", CHIP_ERROR_TLV_UNDERRUN},
        {"unclosed structure", "15 24 01 2a", CHIP_ERROR_TLV_UNDERRUN},
        {"reserved element type", "19", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"end of container at top level", "18", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"end of container with a tag", "15 38 01", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"tagged element in array", "16 24 01 2a 18", CHIP_ERROR_INVALID_TLV_TAG},
        {"anonymous element in structure", "15 04 2a 18", CHIP_ERROR_INVALID_TLV_TAG},
        {"context tag at top level", "24 01 2a", CHIP_ERROR_INVALID_TLV_TAG},
        {"implicit tag without profile", "84 01 00 2a", CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
        {"overlong UTF-8", "0c 02 c0 af", CHIP_ERROR_INVALID_UTF8},
        {"truncated UTF-8 sequence", "0c 02 41 e2", CHIP_ERROR_INVALID_UTF8},
        {"UTF-8 surrogate", "0c 03 ed a0 80", CHIP_ERROR_INVALID_UTF8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Walk(Hex(c.hex)), c.expected);
    }
}

TEST(TlvReader, BadElementInsideSkippedContainerIsStillAnError) {
    // The reader never enters the array; skipping it must still apply the rules.
    const Bytes in = Hex("15 36 01 24 02 2a 18 18");
    TLVReader r;
    r.Init(in.data(), in.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    TLVType outer;
    ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // The previous Next stood on the array with tag 1. This one has to pass over its content to
    // find what follows, and meets "24 02 2a", a context tag, which an array does not allow.
    EXPECT_EQ(r.Next(), CHIP_ERROR_INVALID_TLV_TAG);
}

TEST(TlvReader, NestingBeyondTheLimitIsRejectedEvenWhenSkipped) {
    // Arrays opened, then as many closed (built in one piece: GCC 12 at -O3 misreads insert()).
    Bytes deep(2 * (kMaxContainerDepth + 1), 0x18);
    // Turns the first half into array starts, one more than the limit, and leaves the same number
    // of end markers behind them.
    std::fill(deep.begin(), deep.begin() + kMaxContainerDepth + 1, 0x16);
    TLVReader r;
    r.Init(deep.data(), deep.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // Nothing was entered, so this shows that skipping counts depth too.
    EXPECT_EQ(r.Next(), CHIP_ERROR_INVALID_TLV_ELEMENT);

    // Exactly the limit is accepted, and Walk enters every level instead of skipping.
    Bytes ok(2 * kMaxContainerDepth, 0x18);
    std::fill(ok.begin(), ok.begin() + kMaxContainerDepth, 0x16);
    EXPECT_EQ(Walk(ok), CHIP_NO_ERROR);
}

TEST(TlvReader, ExitContainerSkipsRemainingNestedElements) {
    // The outer structure holds tag 0, a structure with tag 1 around an array with tag 2, and tag
    // 3; the element "04 09" follows it.
    const Bytes in = Hex("15 24 00 01 35 01 36 02 04 01 04 02 18 18 24 03 07 18 04 09");
    TLVReader r;
    r.Init(in.data(), in.size());
    TLVType outer;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(0)), CHIP_NO_ERROR);
    // Leaves after the first member. The reader must match the two inner end markers to their own
    // containers before it accepts the third as the end of the outer one; stopping early would
    // make the next value something other than 9.
    ASSERT_EQ(r.ExitContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    uint8_t v;
    ASSERT_EQ(r.Get(v), CHIP_NO_ERROR);
    EXPECT_EQ(v, 9);
}

TEST(TlvReader, ElementEncodingAndCopyWithNewTag) {
    const Bytes in = Hex("15 35 01 24 02 2a 18 24 03 07 18");
    TLVReader r;
    r.Init(in.data(), in.size());
    TLVType outer;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
    ByteSpan enc;
    // The span covers the complete element: control octet, tag, members and end marker.
    ASSERT_EQ(r.GetElementEncoding(enc), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), Hex("35 01 24 02 2a 18"));

    uint8_t buf[16];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    // Replaces the head and keeps the content: "35 01" becomes the single octet 15, so six octets
    // shrink to five.
    ASSERT_EQ(w.CopyElement(AnonymousTag(), r), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(buf, buf + w.GetLengthWritten()), Hex("15 24 02 2a 18"));
    // The reader was not moved by the copy.
    ASSERT_EQ(r.Next(ContextTag(3)), CHIP_NO_ERROR);
}

TEST(TlvReader, GetStringNeedsRoomForTheTerminator) {
    const Bytes in = Hex("0c 03 61 62 63");
    TLVReader r;
    r.Init(in.data(), in.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // Holds the three characters but not the terminator. The refusal leaves the reader in place,
    // so the next call with four bytes succeeds.
    char small[3];
    EXPECT_EQ(r.GetString(small, sizeof(small)), CHIP_ERROR_BUFFER_TOO_SMALL);
    char ok[4];
    ASSERT_EQ(r.GetString(ok, sizeof(ok)), CHIP_NO_ERROR);
    EXPECT_STREQ(ok, "abc");
}

TEST(TlvWriter, FullBufferWritesNothingOfTheElement) {
    uint8_t buf[6];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    ASSERT_EQ(w.Put(A, uint8_t{1}), CHIP_NO_ERROR);
    // Two of six bytes are used, leaving four. A short string costs its length plus two: "abcd"
    // needs 6 and "abc" needs 5, while "ab" needs exactly 4. The unchanged length shows that no
    // control octet was left behind.
    EXPECT_EQ(w.PutString(A, "abcd"), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.GetLengthWritten(), 2u);
    EXPECT_EQ(w.PutString(A, "abc"), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.PutString(A, "ab"), CHIP_NO_ERROR);
    EXPECT_EQ(w.GetLengthWritten(), 6u);
}

// Starting a container sets aside one byte for its end marker, so a full buffer cannot leave it
// unclosable.
TEST(TlvWriter, OpenContainerCanAlwaysBeClosed) {
    uint8_t buf[5];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLVType o1, o2;
    ASSERT_EQ(w.StartContainer(A, kTLVType_Structure, o1), CHIP_NO_ERROR);
    ASSERT_EQ(w.StartContainer(ContextTag(1), kTLVType_Array, o2), CHIP_NO_ERROR);
    // Three bytes used; the last two are held for the end markers.
    EXPECT_EQ(w.Put(A, true), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.Finalize(), CHIP_ERROR_TLV_CONTAINER_OPEN);
    // Innermost first: each call takes the outer type that its own StartContainer returned.
    ASSERT_EQ(w.EndContainer(o2), CHIP_NO_ERROR);
    ASSERT_EQ(w.EndContainer(o1), CHIP_NO_ERROR);
    ASSERT_EQ(w.Finalize(), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(buf, buf + 5), Hex("15 36 01 18 18"));
}

TEST(TlvWriter, EnforcesTagRulesAndCheckpointsRollBack) {
    uint8_t buf[32];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    EXPECT_EQ(w.Put(ContextTag(1), true), CHIP_ERROR_INVALID_TLV_TAG);
    TLVType outer;
    ASSERT_EQ(w.StartContainer(A, kTLVType_Array, outer), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(1), true), CHIP_ERROR_INVALID_TLV_TAG);
    // A plain copy of the writer saves its position and container state but not the buffer. After
    // it is assigned back, the octets of the 7 are still in buf, no longer counted, and the end
    // marker overwrites the first of them.
    const TLVWriter checkpoint = w;
    ASSERT_EQ(w.Put(A, uint32_t{7}), CHIP_NO_ERROR);
    w = checkpoint;
    ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(buf, buf + w.GetLengthWritten()), Hex("16 18"));

    // This r is a writer. Reserving 6 of 8 bytes leaves 2, one short of the 3 that "a" needs;
    // giving them back makes the same call succeed.
    TLVWriter r;
    r.Init(buf, 8);
    EXPECT_EQ(r.ReserveBuffer(6), CHIP_NO_ERROR);
    EXPECT_EQ(r.PutString(A, "a"), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.UnreserveBuffer(6), CHIP_NO_ERROR);
    EXPECT_EQ(r.PutString(A, "a"), CHIP_NO_ERROR);
}

// The implicit form only stands for a profile the writer was given: a tag whose profile id
// happens to equal the "none" marker is written whole, so any reader can decode it.
TEST(TlvWriter, ImplicitTagFormOnlyForTheConfiguredProfile) {
    struct Case {
        uint32_t implicitProfile;
        const char* hex;
    } cases[] = {
        {kProfileIdNotSpecified, "c8 ff ff ff ff 01 00"},
        {0x12345678, "88 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t buf[16];
        TLVWriter w;
        w.Init(buf, sizeof(buf));
        w.ImplicitProfileId = c.implicitProfile;
        // Built from the same profile the writer was given, so the two rows differ just in whether
        // that id is the marker. The marker row needs all seven octets, the other three.
        const Tag tag = ProfileTag(c.implicitProfile, 1);
        ASSERT_EQ(w.Put(tag, false), CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(buf, buf + w.GetLengthWritten()), Hex(c.hex));
        TLVReader r;
        r.Init(buf, w.GetLengthWritten());
        // The reader gets the same setting, so both forms must decode to the tag that was written.
        r.ImplicitProfileId = c.implicitProfile;
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(r.GetTag(), tag);
    }
}

}  // namespace
