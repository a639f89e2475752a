/*
 * Walks a format string once, handing plain text and converted arguments to the caller's sink one
 * character at a time. For each % sequence, format fills a fresh conversion with flags, width,
 * precision and length, in that order, and then branches on the conversion letter. Integers are
 * reduced to a magnitude and a sign and share emit_integer, which works out all padding before it
 * emits, because a character given to the sink cannot be taken back. Arguments come from one list
 * in strict order, so a branch must consume its own with the right type or later ones are misread.
 */
#include "board/m3/format.h"

#include <cstddef>
#include <cstdint>

namespace m3 {

namespace {

class output {
public:
    output(format_sink sink, void* context) : sink_(sink), context_(context) {}
    // All output passes through here, which keeps the count equal to the characters produced. The
    // sink reports nothing back, so characters it drops are counted too; vsnprintf relies on that
    // to return the full length of truncated text.
    void put(char c) {
        sink_(context_, c);
        ++count_;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n) {
            put(c);
        }
    }
    int count() const { return count_; }

private:
    format_sink sink_;
    void* context_;
    int count_ = 0;
};

struct conversion {
    bool left = false;     // '-'
    bool plus = false;     // '+'
    bool space = false;    // ' '
    bool alt = false;      // '#'
    bool zero = false;     // '0'
    int width = 0;
    // -1 is kept apart from an explicit 0, which prints no digits for the value 0 and no text for
    // %s.
    int precision = -1;    // none
    char length = 0;       // 'H' hh, 'h', 'l', 'L' ll, 'j', 'z', 't'
};

// Digits of v in the given base, least significant first; returns their count.
int digits_of(uintmax_t v, unsigned base, bool upper, char* out) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    // 32-bit division where the value allows: the part has no 64-bit divide.
    while (v > UINT32_MAX) {
        out[n++] = set[v % base];
        v /= base;
    }
    // The loop above leaves at most UINT32_MAX, so the cast loses nothing.
    auto small = static_cast<uint32_t>(v);
    // Runs at least once, so that 0 yields the digit 0. For 42 in base 10 it stores '2', then '4',
    // and emit_integer reads them backwards.
    do {
        out[n++] = set[small % base];
        small /= base;
    } while (small != 0);
    return n;
}

void emit_integer(output& o, const conversion& s, uintmax_t magnitude, bool negative, unsigned base,
                  bool upper, const char* prefix) {
    // The longest case is a 64-bit value in octal, 22 digits; precision zeros are counted
    // separately and never stored here.
    char digits[24];
    int n = 0;
    // A precision of 0 prints nothing for the value 0 (but %#o prints "0").
    if (!(magnitude == 0 && s.precision == 0)) {
        n = digits_of(magnitude, base, upper, digits);
    }
    int zeros = s.precision > n ? s.precision - n : 0;
    // The # flag for octal guarantees one leading zero without doubling it: 8 gives 010, %#.3o of
    // 8 also gives 010 because the precision already added the zero, and 0 stays 0.
    if (base == 8 && s.alt && zeros == 0 && (n == 0 || digits[n - 1] != '0')) {
        zeros = 1;
    }
    const char sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : '\0';
    int prefix_len = 0;
    while (prefix[prefix_len] != '\0') {
        ++prefix_len;
    }
    const int body = (sign ? 1 : 0) + prefix_len + zeros + n;
    int pad = s.width > body ? s.width - body : 0;
    // Zero padding yields to left alignment and to a precision. %05d of -42 gives -0042, while
    // %05.3d of 42 gives two spaces and 042.
    const bool zero_pad = s.zero && !s.left && s.precision < 0;
    if (!s.left && !zero_pad) {
        o.repeat(' ', pad);
    }
    if (sign) {
        o.put(sign);
    }
    for (int i = 0; i < prefix_len; ++i) {
        o.put(prefix[i]);
    }
    // Padding zeros go after the sign and prefix, whereas padding spaces go before them.
    if (zero_pad) {
        o.repeat('0', pad);
    }
    o.repeat('0', zeros);
    while (n > 0) {
        o.put(digits[--n]);
    }
    if (s.left) {
        o.repeat(' ', pad);
    }
}

intmax_t signed_arg(const conversion& s, va_list& args) {
    switch (s.length) {
    // Variadic arguments narrower than int arrive promoted, so they are read as int and cut down
    // afterwards: %hhd of 300 prints 44.
    case 'H': return static_cast<signed char>(va_arg(args, int));
    case 'h': return static_cast<short>(va_arg(args, int));
    case 'l': return va_arg(args, long);
    case 'L': return va_arg(args, long long);
    case 'j': return va_arg(args, intmax_t);
    case 'z': return va_arg(args, ptrdiff_t); // the signed type of size_t's width
    case 't': return va_arg(args, ptrdiff_t);
    default: return va_arg(args, int);
    }
}

uintmax_t unsigned_arg(const conversion& s, va_list& args) {
    switch (s.length) {
    case 'H': return static_cast<unsigned char>(va_arg(args, unsigned));
    case 'h': return static_cast<unsigned short>(va_arg(args, unsigned));
    case 'l': return va_arg(args, unsigned long);
    case 'L': return va_arg(args, unsigned long long);
    case 'j': return va_arg(args, uintmax_t);
    case 'z': return va_arg(args, size_t);
    case 't': return static_cast<uintmax_t>(va_arg(args, ptrdiff_t));
    default: return va_arg(args, unsigned);
    }
}

int read_number(const char*& p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        // Stops the value growing before it can overflow, at no more than 999999, while the
        // remaining digits are still skipped. With no digits the result is 0, so "%.d" means
        // precision 0.
        if (n < 100000) {
            n = n * 10 + (*p - '0');
        }
        ++p;
    }
    return n;
}

} // namespace

int format(format_sink sink, void* context, const char* fmt, va_list args_in) {
    output o(sink, context);
    va_list args;
    // Reads advance this copy, leaving the caller's list where it was; the helpers take it by
    // reference so that their reads count here as well.
    va_copy(args, args_in);
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        const char* start = p++;
        conversion s;
        // Flags may come in any order and repeat. A 0 here is a flag and not part of the width:
        // %010d is the zero flag followed by width 10.
        for (;; ++p) {
            if (*p == '-') {
                s.left = true;
            } else if (*p == '+') {
                s.plus = true;
            } else if (*p == ' ') {
                s.space = true;
            } else if (*p == '#') {
                s.alt = true;
            } else if (*p == '0') {
                s.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            s.width = va_arg(args, int);
            // A negative width argument means left alignment in the absolute width, so -6 acts
            // like %-6.
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            ++p;
        } else {
            s.width = read_number(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                s.precision = va_arg(args, int);
                if (s.precision < 0) {
                    s.precision = -1;
                }
                ++p;
            } else {
                s.precision = read_number(p);
            }
        }
        if (*p == 'h' || *p == 'l') {
            // hh and ll are spelt 'H' and 'L' here.
            const bool doubled = p[1] == *p;
            s.length = doubled ? (*p == 'h' ? 'H' : 'L') : *p;
            p += doubled ? 2 : 1;
        } else if (*p == 'j' || *p == 'z' || *p == 't') {
            s.length = *p++;
        } else if (*p == 'L') {
            ++p; // long double: only for the floating-point conversions
        }
        switch (*p) {
        case 'd':
        case 'i': {
            const intmax_t v = signed_arg(s, args);
            // Negating in unsigned arithmetic keeps the most negative value defined: its
            // magnitude, 2^63 in 64 bits, does not fit intmax_t.
            const uintmax_t magnitude = v < 0 ? uintmax_t{0} - static_cast<uintmax_t>(v)
                                              : static_cast<uintmax_t>(v);
            emit_integer(o, s, magnitude, v < 0, 10, false, "");
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            const uintmax_t v = unsigned_arg(s, args);
            // Sign flags apply to signed conversions only; left set, they would make emit_integer
            // print a sign.
            s.plus = s.space = false;
            const unsigned base = *p == 'u' ? 10 : *p == 'o' ? 8 : 16;
            const char* prefix = (s.alt && v != 0 && base == 16) ? (*p == 'X' ? "0X" : "0x") : "";
            emit_integer(o, s, v, false, base, *p == 'X', prefix);
            break;
        }
        case 'p': {
            const auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            s.plus = s.space = false;
            // The prefix is unconditional, so a null pointer prints 0x0, whereas %#x of 0 prints
            // just 0.
            emit_integer(o, s, v, false, 16, false, "0x");
            break;
        }
        case 'c': {
            const int pad = s.width > 1 ? s.width - 1 : 0;
            if (!s.left) {
                o.repeat(' ', pad);
            }
            o.put(static_cast<char>(va_arg(args, int)));
            if (s.left) {
                o.repeat(' ', pad);
            }
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            int n = 0;
            // Precision caps the text taken: %.2s of "abc" gives "ab", and the width is then
            // padded from that shorter length.
            while (text[n] != '\0' && (s.precision < 0 || n < s.precision)) {
                ++n;
            }
            const int pad = s.width > n ? s.width - n : 0;
            if (!s.left) {
                o.repeat(' ', pad);
            }
            for (int i = 0; i < n; ++i) {
                o.put(text[i]);
            }
            if (s.left) {
                o.repeat(' ', pad);
            }
            break;
        }
        case '%':
            o.put('%');
            break;
        // The double is consumed although its value is not printed, so that the next conversion
        // finds its own argument.
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            (void)va_arg(args, double);
            for (const char* q = start; q <= p; ++q) {
                o.put(*q);
            }
            break;
        case 'n':
            (void)va_arg(args, void*); // never written to
            break;
        default:
            // Unknown or cut short: printed as it stands.
            for (const char* q = start; q <= p && *q != '\0'; ++q) {
                o.put(*q);
            }
            // Steps back from the terminator because the outer loop's ++p would otherwise jump
            // past it and read beyond the string.
            if (*p == '\0') {
                --p;
            }
            break;
        }
    }
    va_end(args);
    return o.count();
}

} // namespace m3
