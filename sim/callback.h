// A handler as plain data, for events that must not allocate: a function,
// the object it works on and one number.
#pragma once

#include <cstdint>
#include <type_traits>

namespace sim {

// A handler as plain data: fn(ctx, arg).
struct Callback {
    void (*fn)(void* ctx, uint64_t arg) = nullptr;
    void* ctx = nullptr;
    uint64_t arg = 0;

    void operator()() const { fn(ctx, arg); }
    explicit operator bool() const { return fn != nullptr; }

    // obj->Member(arg), or obj->Member() for a member without arguments.
    template <auto Member, typename T>
    static Callback to(T* obj, uint64_t arg = 0) {
        return Callback{[](void* c, uint64_t a) {
                            if constexpr (std::is_invocable_v<decltype(Member), T*, uint64_t>) {
                                (static_cast<T*>(c)->*Member)(a);
                            } else {
                                (void)a;
                                (static_cast<T*>(c)->*Member)();
                            }
                        },
                        obj, arg};
    }
};

}  // namespace sim
