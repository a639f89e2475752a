#include "sim/fiber.h"

#include <cstdint>

#if !defined(__x86_64__)
#error "sim/fiber.cpp switches fibers on x86-64 only"
#endif

namespace sim::fiber {

namespace {

// A fresh context resumes here: rbx holds the entry, rdi and rsi the
// Transfer (as jump() leaves them), the stack is 16-byte aligned.
[[gnu::naked]] void start() {
    asm(".cfi_undefined rip\n\t"  // the first frame of the fiber: unwinding stops here
        "call *%rbx\n\t"
        "ud2\n\t");
}

}  // namespace

Context make(void* stack_top, Entry entry) {
    // Seven words as jump() pops them: r12 to r15, rbx (the entry), rbp and
    // the address to resume at. Once they are popped the stack pointer is
    // the 16-byte aligned top, so that start's call enters with the ABI's
    // alignment and the entry's frame lies right below the top.
    const auto top = reinterpret_cast<uintptr_t>(stack_top) & ~uintptr_t{15};
    auto* frame = reinterpret_cast<uintptr_t*>(top - 7 * sizeof(uintptr_t));
    for (int i = 0; i < 7; ++i) {
        frame[i] = 0;
    }
    frame[4] = reinterpret_cast<uintptr_t>(entry);
    frame[6] = reinterpret_cast<uintptr_t>(&start);
    return frame;
}

// rdi: the context to resume, rsi: the word to hand over. The Transfer
// comes back in rax (the context left) and rdx (the word); a fresh context
// gets it as its entry's argument in rdi and rsi.
[[gnu::naked]] Transfer jump(Context, void*) {
    asm("pushq %rbp\n\t"
        "pushq %rbx\n\t"
        "pushq %r15\n\t"
        "pushq %r14\n\t"
        "pushq %r13\n\t"
        "pushq %r12\n\t"
        "movq %rsp, %rax\n\t"
        "movq %rdi, %rsp\n\t"
        "popq %r12\n\t"
        "popq %r13\n\t"
        "popq %r14\n\t"
        "popq %r15\n\t"
        "popq %rbx\n\t"
        "popq %rbp\n\t"
        "popq %r8\n\t"
        "movq %rsi, %rdx\n\t"
        "movq %rax, %rdi\n\t"
        "jmp *%r8\n\t");
}

}  // namespace sim::fiber
