#include "sim/fiber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sim {
namespace {

// A fiber that counts: each switch to it hands it a number, which it adds
// to its sum and hands back, with its locals kept across switches.
struct Counter {
    fiber::Context back = nullptr;
    uintptr_t frame = 0;
    long sum = 0;
    std::vector<char> stack = std::vector<char>(64 * 1024);

    static void entry(fiber::Transfer t) {
        auto* self = static_cast<Counter*>(t.data);
        self->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        long local = 0;
        fiber::Transfer in = fiber::jump(t.from, self);
        for (;;) {
            local += reinterpret_cast<intptr_t>(in.data);
            self->sum = local;
            in = fiber::jump(in.from, reinterpret_cast<void*>(static_cast<intptr_t>(local)));
        }
    }
};

TEST(Fiber, SwitchesBackAndForthHandingOverAWord) {
    Counter a;
    Counter b;
    fiber::Context ca = fiber::make(a.stack.data() + a.stack.size(), &Counter::entry);
    fiber::Context cb = fiber::make(b.stack.data() + b.stack.size(), &Counter::entry);
    fiber::Transfer t = fiber::jump(ca, &a);
    EXPECT_EQ(t.data, &a);
    ca = t.from;
    t = fiber::jump(cb, &b);
    cb = t.from;
    // The entry's frame lies right below the top, aligned as after a call.
    for (const Counter* c : {&a, &b}) {
        const auto top = reinterpret_cast<uintptr_t>(c->stack.data() + c->stack.size());
        EXPECT_EQ(c->frame % 16, 0u);
        EXPECT_LT(c->frame, top);
        EXPECT_GE(c->frame, top - 32);
    }
    long expect_a = 0;
    long expect_b = 0;
    for (intptr_t i = 1; i <= 1000; ++i) {
        t = fiber::jump(ca, reinterpret_cast<void*>(i));
        ca = t.from;
        expect_a += i;
        EXPECT_EQ(reinterpret_cast<intptr_t>(t.data), expect_a);
        t = fiber::jump(cb, reinterpret_cast<void*>(2 * i));
        cb = t.from;
        expect_b += 2 * i;
        EXPECT_EQ(reinterpret_cast<intptr_t>(t.data), expect_b);
    }
    EXPECT_EQ(a.sum, expect_a);
    EXPECT_EQ(b.sum, expect_b);
}

}  // namespace
}  // namespace sim
