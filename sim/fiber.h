// Fiber switches: a context is the stack pointer of a suspended fiber,
// with its callee-saved registers and the address it resumes at on top.
//
// Unlike a general-purpose library switch, this one does not save and
// restore the SSE and x87 control words: the nodes' fibers and the
// scheduler share one floating-point environment, which nothing in the
// simulator or in its images changes (the ABI has a function that changes
// it restore it before it returns). Storing those words stalls the host
// CPU, and an idle node switches about 3300 times a virtual second.
#pragma once

#include <cstddef>

namespace sim::fiber {

using Context = void*;

// What a switch hands over: the context it left (to switch back to) and
// the word given to jump().
struct Transfer {
    Context from;
    void* data;
};

// A fiber's entry: it must never return.
using Entry = void (*)(Transfer);

// A context on the stack whose top (highest address) is stack_top, which
// calls entry when it is first switched to.
Context make(void* stack_top, Entry entry);

// Suspends the caller, resumes `to` and hands it data; returns when some
// context switches back, with what that one handed over.
Transfer jump(Context to, void* data);

}  // namespace sim::fiber
