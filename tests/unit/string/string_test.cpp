/*
 * Exercises the string type through its C functions: creation, growth, formatting, comparison,
 * searching, cutting, replacing, trimming and moving, and finally the misuses that halt the
 * process. Results are compared with std::string or literals, mostly through a small owner that
 * frees each string at the end of its scope. Several tests pass a string or a pointer into its own
 * buffer as the source, since growing or shifting the buffer could destroy the source halfway.
 * Others go one past the end, to separate lengths that are clamped from positions that are
 * refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/string.h"
#include "log_capture.h"
#include "vesk_cpu.h"

namespace {

// A string freed at the end of the test, so that LeakSanitizer checks every path.
struct Text {
    // Owned by this object and freed in the destructor. Copying is deleted because two owners
    // would free it twice.
    VeskString* s;
    explicit Text(const char* text = "") : s(vesk_string_alloc_set_str(text)) {}
    ~Text() { vesk_string_free(s); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Built from pointer and size, so zero bytes inside the text are kept and a wrong size shows
    // up.
    std::string str() const { return std::string(vesk_string_get_cstr(s), vesk_string_size(s)); }
};

// Text in a heap block of exactly its size (terminator included), so overreads are reported.
std::unique_ptr<char[]> exact(const char* text) {
    const size_t size = strlen(text) + 1;
    auto copy = std::make_unique<char[]>(size);
    memcpy(copy.get(), text, size);
    return copy;
}

// Long enough to force heap storage, where short strings may sit inside the object.
const std::string LONG_TEXT = "a text well beyond any inline storage, several times over it";

TEST(VeskString, NewStringsAreEmptyCopiesOrFormatted) {
    VeskString* empty = vesk_string_alloc();
    EXPECT_TRUE(vesk_string_empty(empty));
    EXPECT_EQ(vesk_string_size(empty), 0u);
    EXPECT_STREQ(vesk_string_get_cstr(empty), "");

    auto source = exact(LONG_TEXT.c_str());
    VeskString* from_text = vesk_string_alloc_set_str(source.get());
    VeskString* copy = vesk_string_alloc_set(from_text);
    VeskString* formatted = vesk_string_alloc_printf("%s-%d", "id", 42);
    EXPECT_STREQ(vesk_string_get_cstr(copy), LONG_TEXT.c_str());
    // Equal text at different addresses: the copy has a buffer of its own, so either string can be
    // freed first.
    EXPECT_NE(vesk_string_get_cstr(copy), vesk_string_get_cstr(from_text));
    EXPECT_STREQ(vesk_string_get_cstr(formatted), "id-42");
    for (VeskString* s : {empty, from_text, copy, formatted}) {
        vesk_string_free(s);
    }
}

// Adds one character at a time, so every length from 1 to 200 is passed and each change of storage
// happens under a check.
TEST(VeskString, GrowsAcrossTheInlineLimitKeepingContents) {
    Text text;
    std::string expected;
    for (int i = 0; i < 200; i++) {
        const char c = static_cast<char>('a' + i % 26);
        vesk_string_push_back(text.s, c);
        expected.push_back(c);
        ASSERT_EQ(text.str(), expected);
        // str() goes by the size and wouldn't notice a missing terminator, so it is looked at
        // directly.
        ASSERT_EQ(vesk_string_get_cstr(text.s)[expected.size()], '\0');
    }
    vesk_string_reset(text.s);
    EXPECT_TRUE(vesk_string_empty(text.s));
    EXPECT_STREQ(vesk_string_get_cstr(text.s), "");
}

// The source is the string itself or a pointer into it. An implementation that grows or overwrites
// first and copies afterwards would read freed or changed memory.
TEST(VeskString, SetAndCatAcceptTheirOwnContents) {
    Text text("abc");
    vesk_string_cat(text.s, text.s);
    EXPECT_EQ(text.str(), "abcabc");
    // Four doublings take the 6 characters to 12, 24, 48 and 96.
    for (int i = 0; i < 4; i++) {
        vesk_string_cat(text.s, text.s);  // grows while appending itself
    }
    EXPECT_EQ(text.str().size(), 96u);
    EXPECT_EQ(text.str().substr(90), "abcabc");
    vesk_string_set(text.s, text.s);
    EXPECT_EQ(text.str().size(), 96u);
    // Four characters from index 1 of "abcabc..." are "bcab", moved down within the same buffer.
    vesk_string_set_n(text.s, text.s, 1, 4);
    EXPECT_EQ(text.str(), "bcab");
    // The source is the tail "ab" of "bcab", and it must be read before its terminator is
    // overwritten by the append.
    vesk_string_cat_str(text.s, vesk_string_get_cstr(text.s) + 2);
    EXPECT_EQ(text.str(), "bcabab");
}

TEST(VeskString, SetNClampsTheLength) {
    Text source("hello world");
    Text target("old");
    // Only 5 characters follow index 6, so the 100 is cut down to that.
    vesk_string_set_n(target.s, source.s, 6, 100);
    EXPECT_EQ(target.str(), "world");
    // An offset equal to the size is allowed and gives an empty string; one further is a failed
    // check, as the death test shows.
    vesk_string_set_n(target.s, source.s, 11, 3);
    EXPECT_EQ(target.str(), "");
    vesk_string_set_n(target.s, source.s, 0, 5);
    EXPECT_EQ(target.str(), "hello");
}

TEST(VeskString, PrintfReplacesCatPrintfAppendsBothReturnTheFormattedLength) {
    Text text("prefix:");
    // The result counts only the characters added, 5, and not the new total of 12.
    EXPECT_EQ(vesk_string_cat_printf(text.s, "%d", 12345), 5);
    EXPECT_EQ(text.str(), "prefix:12345");
    // Longer than the storage at hand: the second formatting pass must see the same arguments.
    EXPECT_EQ(vesk_string_cat_printf(text.s, "%s|%08X", LONG_TEXT.c_str(), 0xCAFEu),
              static_cast<int>(LONG_TEXT.size() + 9));
    // The 9 beyond the long text are the bar and eight hex digits, padded with zeros.
    EXPECT_EQ(text.str(), "prefix:12345" + LONG_TEXT + "|0000CAFE");
    EXPECT_EQ(vesk_string_printf(text.s, "%p", reinterpret_cast<void*>(255)), 8);
    EXPECT_EQ(text.str(), "000000FF");  // the firmware's engine, not the host's
    EXPECT_EQ(vesk_string_printf(text.s, "%s", ""), 0);
    EXPECT_TRUE(vesk_string_empty(text.s));
}

// Byte order is unsigned: "\x80" sorts after "a", though it would be negative as a signed char. A
// string that is a prefix of another sorts before it.
TEST(VeskString, ComparisonsAreByteWise) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
        {"abc", "ab", 1},  {"", "", 0},        {"", "a", -1},     {"\x80", "a", 1},
    };
    for (const Case& c : cases) {
        Text a(c.a);
        Text b(c.b);
        auto b_text = exact(c.b);
        // Only the sign of a comparison is a promise, so the result is reduced to -1, 0 or 1
        // before it is checked.
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(vesk_string_cmp(a.s, b.s)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(vesk_string_cmp_str(a.s, b_text.get())), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(vesk_string_equal(a.s, b.s), c.sign == 0);
        EXPECT_EQ(vesk_string_equal_str(a.s, b_text.get()), c.sign == 0);
    }
    // A pushed zero byte counts as content. The C texts of both strings read "ab", yet the sizes
    // are 3 and 2, so they differ and the longer one sorts after.
    Text with_zero("ab");
    vesk_string_push_back(with_zero.s, '\0');
    Text plain("ab");
    EXPECT_EQ(vesk_string_size(with_zero.s), 3u);
    EXPECT_FALSE(vesk_string_equal(with_zero.s, plain.s));
    EXPECT_GT(vesk_string_cmp(with_zero.s, plain.s), 0);
}

TEST(VeskString, StartWith) {
    Text text("device_info");
    Text prefix("device");
    Text longer("device_info_x");
    EXPECT_TRUE(vesk_string_start_with(text.s, prefix.s));
    // The prefix is longer than the text, so the comparison must stop at the text's end and answer
    // false.
    EXPECT_FALSE(vesk_string_start_with(text.s, longer.s));
    EXPECT_TRUE(vesk_string_start_with_str(text.s, ""));
    EXPECT_TRUE(vesk_string_start_with_str(text.s, "device_info"));
    EXPECT_FALSE(vesk_string_start_with_str(text.s, "info"));
}

// The start index is included in the search, and the result counts from the beginning of the
// string, not from the start index.
TEST(VeskString, SearchesReturnTheIndexOrAllOnes) {
    Text text("a,b,,c");
    EXPECT_EQ(vesk_string_search_char(text.s, ',', 0), 1u);
    EXPECT_EQ(vesk_string_search_char(text.s, ',', 2), 3u);
    EXPECT_EQ(vesk_string_search_char(text.s, 'c', 5), 5u);
    EXPECT_EQ(vesk_string_search_char(text.s, 'x', 0), VESK_STRING_FAILURE);
    // Index 6 is the size. Starting there or beyond finds nothing and isn't treated as misuse.
    EXPECT_EQ(vesk_string_search_char(text.s, 'a', 6), VESK_STRING_FAILURE);
    EXPECT_EQ(vesk_string_search_char(text.s, 'a', 100), VESK_STRING_FAILURE);
    // No index can have this value, while 0 is a valid hit, so results must be compared with the
    // constant and not tested for zero.
    EXPECT_EQ(VESK_STRING_FAILURE, SIZE_MAX);

    EXPECT_EQ(vesk_string_search_str(text.s, ",,", 0), 3u);
    EXPECT_EQ(vesk_string_search_str(text.s, "b,", 2), 2u);
    EXPECT_EQ(vesk_string_search_str(text.s, "b,", 3), VESK_STRING_FAILURE);
    EXPECT_EQ(vesk_string_search_str(text.s, ",c", 0), 4u);
    EXPECT_EQ(vesk_string_search_str(text.s, "a,b,,c,", 0), VESK_STRING_FAILURE);
    // An empty text matches right at the start index.
    EXPECT_EQ(vesk_string_search_str(text.s, "", 2), 2u);
    EXPECT_EQ(vesk_string_search_str(text.s, "c", 100), VESK_STRING_FAILURE);
}

// vesk_string_right takes the index to start from, not the number of characters to keep: 7 on
// "0123456789" leaves "789". Lengths and positions beyond the end are clamped here.
TEST(VeskString, LeftRightMidCutAndClamp) {
    struct Case {
        const char* name;
        void (*cut)(VeskString*);
        const char* expected;
    };
    const Case cases[] = {
        {"left keeps a prefix", [](VeskString* s) { vesk_string_left(s, 3); }, "012"},
        {"left beyond the end", [](VeskString* s) { vesk_string_left(s, 99); }, "0123456789"},
        {"left zero", [](VeskString* s) { vesk_string_left(s, 0); }, ""},
        {"right drops a prefix", [](VeskString* s) { vesk_string_right(s, 7); }, "789"},
        {"right at the end", [](VeskString* s) { vesk_string_right(s, 10); }, ""},
        {"right beyond the end", [](VeskString* s) { vesk_string_right(s, 99); }, ""},
        {"mid inside", [](VeskString* s) { vesk_string_mid(s, 2, 3); }, "234"},
        {"mid past the end", [](VeskString* s) { vesk_string_mid(s, 8, 5); }, "89"},
        {"mid beyond", [](VeskString* s) { vesk_string_mid(s, 12, 1); }, ""},
    };
    for (const Case& c : cases) {
        Text text("0123456789");
        c.cut(text.s);
        EXPECT_EQ(text.str(), c.expected) << c.name;
        // The terminator has to move with the cut; str() alone goes by the size and wouldn't tell.
        EXPECT_EQ(strlen(vesk_string_get_cstr(text.s)), strlen(c.expected)) << c.name;
    }
}

TEST(VeskString, ReplaceAt) {
    struct Case {
        size_t pos;
        size_t len;
        const char* text;
        const char* expected;
    };
    // Each case is position, length to remove, and new text. Position 9 is the end, so the text is
    // appended, and a length of 99 is cut to what is left.
    const Case cases[] = {
        {0, 3, "HELLO", "HELLO-world"},
        {4, 5, "X", "abc-X"},
        {9, 0, "!", "abc-world!"},
        {4, 99, "there", "abc-there"},
        {0, 9, "", ""},
        {3, 1, " and a much longer middle ", "abc and a much longer middle world"},
    };
    for (const Case& c : cases) {
        Text text("abc-world");
        auto replacement = exact(c.text);
        vesk_string_replace_at(text.s, c.pos, c.len, replacement.get());
        EXPECT_EQ(text.str(), c.expected) << c.pos << "," << c.len << "," << c.text;
    }
    // The new text is "klmnop", read from the string itself. Six characters replace two, so the
    // tail moves up by 4 and takes the source with it; a copy made after that shift would pick up
    // the wrong letters.
    Text self("abcdefghijklmnop");
    vesk_string_replace_at(self.s, 0, 2, vesk_string_get_cstr(self.s) + 10);
    EXPECT_EQ(self.str(), "klmnopcdefghijklmnop");
}

TEST(VeskString, TrimRemovesTheGivenCharactersAtBothEnds) {
    struct Case {
        const char* text;
        const char* chars;
        const char* expected;
    };
    // The second text is a set of characters, in no order. Matches inside the text stay, a text
    // made up of them ends empty, and an empty set removes nothing.
    const Case cases[] = {
        {"  \r\n value \t\n", " \t\r\n", "value"},
        {"xxaxbxx", "x", "axb"},
        {"      ", " ", ""},
        {"nothing", " ", "nothing"},
        {"", " ", ""},
        {"  keep  ", "", "  keep  "},
    };
    for (const Case& c : cases) {
        Text text(c.text);
        vesk_string_trim(text.s, c.chars);
        EXPECT_EQ(text.str(), c.expected) << "[" << c.text << "]";
    }
}

TEST(VeskString, MoveHandsOverContentsAndReleasesTheSource) {
    // Covers a source that may be stored inside the object and one on the heap. The target starts
    // with long text of its own, which the move has to release.
    for (const std::string& contents : {std::string("short"), LONG_TEXT}) {
        Text target(LONG_TEXT.c_str());
        VeskString* source = vesk_string_alloc_set_str(contents.c_str());
        vesk_string_move(target.s, source);  // source is gone: LeakSanitizer would see a leak
        EXPECT_EQ(target.str(), contents);
        // Appending shows that the target's size and storage are in order after the move, not just
        // its text.
        vesk_string_cat_str(target.s, "+");
        EXPECT_EQ(target.str(), contents + "+");
    }
}

TEST(VeskString, GetCharAndHash) {
    Text text("key");
    EXPECT_EQ(vesk_string_get_char(text.s, 0), 'k');
    EXPECT_EQ(vesk_string_get_char(text.s, 2), 'y');
    Text same("key");
    Text other("kez");
    EXPECT_EQ(vesk_string_hash(text.s), vesk_string_hash(same.s));
    // Different texts may share a hash in general; this pair is merely known not to.
    EXPECT_NE(vesk_string_hash(text.s), vesk_string_hash(other.s));
}

}  // namespace

namespace {

// Each case ends the child process at the failed check, so the strings allocated in the cases are
// not freed.
TEST(VeskStringDeathTest, MisuseIsAFailedCheck) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"absent string", [] { vesk_string_size(nullptr); }},
        {"absent text", [] { vesk_string_alloc_set_str(nullptr); }},
        {"char at the size",
         [] {
             VeskString* s = vesk_string_alloc_set_str("ab");
             // Index 2 is where the terminator stands, and reading a character there counts as
             // misuse.
             vesk_string_get_char(s, 2);
         }},
        {"set_n offset beyond the end",
         [] {
             VeskString* s = vesk_string_alloc_set_str("ab");
             // For a size of 2 an offset of 2 would still be accepted, so 3 is the first one
             // refused.
             vesk_string_set_n(s, s, 3, 1);
         }},
        {"replace_at beyond the end",
         [] {
             VeskString* s = vesk_string_alloc_set_str("ab");
             // Position 2 would append; 3 lies past the end and is refused, even though no
             // characters are to be removed.
             vesk_string_replace_at(s, 3, 0, "x");
         }},
        {"move onto itself",
         [] {
             VeskString* s = vesk_string_alloc();
             // A move releases its source, so moving a string onto itself would leave the caller
             // with a freed one.
             vesk_string_move(s, s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS),
            crash_head_pattern("main", "vesk_check failed"));
    }
}

}  // namespace
