// What the engine tells AddressSanitizer when it is built with it: which
// stack a fiber switch goes to. Nothing in other builds.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define RPL_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RPL_SIM_ASAN 1
#endif
#endif
#ifndef RPL_SIM_ASAN
#define RPL_SIM_ASAN 0
#endif

#if RPL_SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim::sanitizer {

// Before a switch to the stack [bottom, bottom + size): save points to where
// the current stack's state is kept (null when the current fiber is left
// for good).
inline void start_switch(void** save, const void* bottom, size_t size) {
#if RPL_SIM_ASAN
    __sanitizer_start_switch_fiber(save, bottom, size);
#else
    (void)save, (void)bottom, (void)size;
#endif
}

// After a switch, on the new stack: save as given to start_switch when it
// was left (null the first time); the stack switched from is reported.
inline void finish_switch(void* save, const void** from_bottom, size_t* from_size) {
#if RPL_SIM_ASAN
    __sanitizer_finish_switch_fiber(save, from_bottom, from_size);
#else
    (void)save, (void)from_bottom, (void)from_size;
#endif
}

// Before a fiber starts afresh on a stack whose last fiber was abandoned
// (a reset): the poisoned guard zones of that fiber's frames are forgotten.
inline void forget_stack(const void* bottom, size_t size) {
#if RPL_SIM_ASAN
    __asan_unpoison_memory_region(bottom, size);
#else
    (void)bottom, (void)size;
#endif
}

}  // namespace sim::sanitizer
