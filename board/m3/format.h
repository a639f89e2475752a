// Formatted output as the C library's printf family gives it, straight to a
// sink one byte at a time: no buffer, no heap. Integer and text conversions
// (d i u o x X c s p %) with flags, width, precision and length modifiers;
// the floating-point conversions are printed as written.
#pragma once

#include <cstdarg>

namespace m3 {

using format_sink = void (*)(void* context, char c);

// Returns the number of bytes produced.
int format(format_sink sink, void* context, const char* fmt, va_list args);

} // namespace m3
