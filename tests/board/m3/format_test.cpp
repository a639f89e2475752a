// The board's printf formatting against the host C library's, which follows
// the C standard for every conversion both support.
#include "board/m3/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The formatter hands over one character per call along with an opaque pointer, which here is the
// std::string that collects the output.
void append(void* context, char c) { static_cast<std::string*>(context)->push_back(c); }

// count is the formatter's own return value, kept next to the text so that a test can check that
// the two agree.
struct Result {
    std::string text;
    int count;
};

// The string is copied into the result only after the formatter has returned, so text holds
// everything append() received.
Result board(const char* fmt, ...) {
    std::string out;
    va_list args;
    va_start(args, fmt);
    const int n = m3::format(append, &out, fmt, args);
    va_end(args);
    return {out, n};
}

// The buffer takes 255 characters and the terminator. Longer output would be cut and then compared
// as if it were complete, so formats used with it must stay short.
std::string host(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Checks one format with its argument against the host library.
#define EXPECT_LIKE_HOST(fmt, ...)                                                        \
    do {                                                                                  \
        const Result r = board(fmt, __VA_ARGS__);                                         \
        const std::string h = host(fmt, __VA_ARGS__);                                     \
        EXPECT_EQ(r.text, h) << "format \"" << fmt << "\"";                               \
        EXPECT_EQ(r.count, static_cast<int>(h.size())) << "format \"" << fmt << "\"";     \
    } while (0)

} // namespace

// INT_MIN is included because its magnitude does not fit an int, and 0 because "%.0d" then prints
// no digits at all. The closing bar makes padding on the right visible.
TEST(M3Format, SignedIntegersWithFlagsWidthAndPrecision) {
    for (int v : {0, 7, -7, 42, -42, INT_MAX, INT_MIN}) {
        for (const char* f : {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%.0d",
                              "%+08d", "%-+6d|", "%8.4d", "%-08d|"}) {
            EXPECT_LIKE_HOST(f, v);
        }
    }
}

// Zero is the special value: "%#x" prints it without a prefix, "%.0x" prints nothing, and "%#.0o"
// still prints one 0.
TEST(M3Format, UnsignedIntegersInEveryBase) {
    for (unsigned v : {0u, 1u, 8u, 255u, 0xdeadu, UINT_MAX}) {
        for (const char* f : {"%u", "%x", "%X", "%o", "%#x", "%#X", "%#o", "%02x", "%08X", "%.0x",
                              "%#.0o", "%-6x|", "%#10x"}) {
            EXPECT_LIKE_HOST(f, v);
        }
    }
}

TEST(M3Format, LengthModifiers) {
    // The arguments arrive as int and are narrowed by the modifier: 300 becomes 300 - 256 = 44,
    // and 200 as a signed char becomes -56.
    EXPECT_LIKE_HOST("%hhu %hhd", 300, 200);
    EXPECT_LIKE_HOST("%hu %hd", 70000, 40000);
    EXPECT_LIKE_HOST("%lu %ld", ULONG_MAX, LONG_MIN);
    EXPECT_LIKE_HOST("%llu %lld", ULLONG_MAX, LLONG_MIN);
    EXPECT_LIKE_HOST("%llx", 0x123456789abcdefULL);
    EXPECT_LIKE_HOST("%zu", sizeof(long long));
    EXPECT_LIKE_HOST("%jd", INTMAX_MIN);
    EXPECT_LIKE_HOST("%td", static_cast<ptrdiff_t>(-5));
}

TEST(M3Format, CharactersTextAndPercent) {
    EXPECT_LIKE_HOST("%c|%3c|%-3c|", 'a', 'b', 'c');
    EXPECT_LIKE_HOST("%s", "text");
    // Precision cuts the text before the width pads it, so "%5.1s" gives four spaces and "a".
    EXPECT_LIKE_HOST("[%10s][%-10s][%.2s][%5.1s]", "abc", "abc", "abc", "abc");
    // Each star takes an int ahead of its value: width 5 for 1, width 5 for 2, then precision 2,
    // which leaves "xy".
    EXPECT_LIKE_HOST("%*d|%-*d|%.*s", 5, 1, 5, 2, 2, "xyz");
    EXPECT_LIKE_HOST("%*d", -4, 3); // a negative width means left-justified
    EXPECT_LIKE_HOST("100%% %s", "done");
    EXPECT_LIKE_HOST("%p", reinterpret_cast<void*>(0x1234));
    EXPECT_LIKE_HOST("%s", "");
}

// The expected texts are written out because the board differs from the host here. The count must
// still equal the number of characters handed out.
TEST(M3Format, WhatTheBoardDoesNotFormat) {
    struct Case {
        Result got;
        const char* want;
    };
    // An unknown conversion takes no argument, so the 4 is left for "%d". "%n" does take its
    // pointer, without writing through it, so "%d" gets the 9.
    const Case cases[] = {
        {board("%s", static_cast<const char*>(nullptr)), "(null)"},
        {board("%f|%d", 1.5, 3), "%f|3"},       // no floating point: the conversion stays as written
        {board("%.2e %g", 1.5, 2.5), "%.2e %g"},
        {board("%y%d", 4), "%y4"},              // unknown: printed as it stands
        {board("end %", 0), "end %"},
        {board("%n%d", static_cast<int*>(nullptr), 9), "9"}, // %n writes nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.text, c.want);
        EXPECT_EQ(c.got.count, static_cast<int>(c.got.text.size()));
    }
}
