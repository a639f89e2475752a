/*
 * Translates board calls made through a C-style function table into method calls on a simulated
 * node. An entry receives the node as an untyped pointer and, apart from the cpu entry, wraps its
 * work in a BoardCall, whose constructor and destructor tell the node where the call begins and
 * ends. Inside that span the entry forwards to the node or to one of its blocks, such as the
 * radio, flash or sensors. Some entries also charge a fixed cost first, and integer flags are
 * turned into bool and back at this border.
 */
#include "sim/board-calls.h"

#include <cstring>

#include "sim/engine.h"

namespace sim {

namespace {

// Marks the span of a board call.
class BoardCall {
public:
    // The cast is unchecked, so n must be the address of a live Node; a pointer to anything else
    // is undefined behaviour.
    explicit BoardCall(void* n) : node_(*static_cast<Node*>(n)) { node_.enter_board_call(); }
    ~BoardCall() { node_.leave_board_call(); }
    // In a one-line entry the BoardCall is a temporary that lives to the end of the full
    // expression, so the span covers the forwarded call and its result.
    Node* operator->() { return &node_; }
    // A copy would run the destructor twice for one enter_board_call, leaving the enter and leave
    // calls unpaired.
    BoardCall(const BoardCall&) = delete;
    BoardCall& operator=(const BoardCall&) = delete;

private:
    Node& node_;
};

// The lambdas capture nothing, which is what lets them convert to plain function pointers;
// whatever they need must come through n and the arguments. The designated initialisers must keep
// the order in which rpl_sim_host declares its fields. The cpu entry casts n itself and opens no
// span.
constexpr rpl_sim_host kHost = {
    .version = RPL_SIM_ABI_VERSION,

    .bringup = [](void* n) { BoardCall(n)->bringup(); },
    .busy_wait = [](void* n, int64_t cycles) { BoardCall(n)->busy_wait(cycles); },
    .uid16 = [](void* n) {
        // A named guard keeps the charge and the read in one span. The return value is computed
        // before c is destroyed, so it still belongs to the call.
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        return c->id();
    },
    .uid96 = [](void* n, uint8_t out[12]) {
        BoardCall c(n);
        // The 12 bytes are charged as three register reads of 4 bytes each.
        c->charge_local(Costs::kRegister * 3);
        // The array bound in the parameter is not enforced, so the caller must provide room for
        // all 12 bytes.
        std::memcpy(out, c->uid96().data(), 12);
    },
    .irq_disable = [](void* n) { BoardCall(n)->irq_disable(); },
    .irq_enable = [](void* n) { BoardCall(n)->irq_enable(); },
    .idle = [](void* n) { BoardCall(n)->wait_for_interrupt(); },
    .log = [](void* n, const char* text) { BoardCall(n)->log_event(event::Message{text}); },

    .systick_enable = [](void* n, uint32_t freq_hz, handler_t h, handler_arg_t a) {
        BoardCall(n)->systick().enable(freq_hz, h, a);
    },
    .set_priority = [](void* n, uint8_t line, uint8_t priority) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->nvic().set_priority(line, priority);
    },
    .timer_time = [](void* n) { return BoardCall(n)->timer_time(); },
    .timer_set_compare = [](void* n, uint8_t channel, uint16_t value, timer_handler_t h, handler_arg_t a) {
        BoardCall(n)->tim3().set_compare(channel, value, h, a);
    },
    .timer_set_overflow = [](void* n, timer_handler_t h, handler_arg_t a) { BoardCall(n)->tim3().set_overflow(h, a); },

    .uart_set_rx_handler = [](void* n, uart_handler_t h, handler_arg_t a) {
        BoardCall(n)->usart().set_rx_handler(h, a);
    },
    .uart_set_irq_priority = [](void* n, uint8_t priority) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        // The interrupt line is fixed here, so the caller passes only the priority, unlike
        // set_priority, which takes both.
        c->nvic().set_priority(static_cast<uint8_t>(Irq::Usart1), priority);
    },
    .uart_transfer = [](void* n, const uint8_t* data, uint32_t length) { BoardCall(n)->usart().transfer(data, length); },

    .watchdog_enable = [](void* n, uint8_t divider, uint16_t reload) {
        BoardCall(n)->watchdog().enable(divider, reload);
    },
    .watchdog_clear = [](void* n) { BoardCall(n)->watchdog().clear(); },
    .gpio_enable = [](void* n, uint8_t port) { BoardCall(n)->gpio().enable(port); },
    .gpio_set_output = [](void* n, uint8_t port, uint8_t pin) { BoardCall(n)->gpio().set_output(port, pin); },
    .gpio_write = [](void* n, uint8_t port, uint8_t pin, int level) {
        // Any nonzero level counts as high, so 1 and 5 have the same effect.
        BoardCall(n)->gpio().write(port, pin, level != 0);
    },

    .rf_reset = [](void* n) { BoardCall(n)->radio().chip_reset(); },
    .rf_reg_read = [](void* n, uint8_t addr) { return BoardCall(n)->radio().reg_read(addr); },
    .rf_reg_write = [](void* n, uint8_t addr, uint8_t value) { BoardCall(n)->radio().reg_write(addr, value); },
    .rf_fifo_read_first = [](void* n) { return BoardCall(n)->radio().fifo_read_first(); },
    .rf_fifo_read_remaining = [](void* n, uint8_t* buffer, uint16_t length) {
        BoardCall(n)->radio().fifo_read_remaining(buffer, length);
    },
    .rf_fifo_write_first = [](void* n, uint8_t first) { BoardCall(n)->radio().fifo_write_first(first); },
    .rf_fifo_write_remaining_async = [](void* n, const uint8_t* buffer, uint16_t length, handler_t h,
                                        handler_arg_t a) {
        BoardCall(n)->radio().fifo_write_remaining_async(buffer, length, h, a);
    },
    .rf_fifo_access_cancel = [](void* n) { BoardCall(n)->radio().fifo_access_cancel(); },
    .rf_irq_configure = [](void* n, handler_t h, handler_arg_t a) { BoardCall(n)->rf_irq_configure(h, a); },
    .rf_irq_enable = [](void* n, int enable) { BoardCall(n)->rf_irq_enable(enable != 0); },
    .rf_slp_tr = [](void* n, int level) { BoardCall(n)->radio().slp_tr(level != 0); },
    .rf_has_pa = [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        // The flag crosses the table as an int, exactly 1 or 0.
        return c->radio().has_pa() ? 1 : 0;
    },
    .rf_pa_enable = [](void* n, int enable) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->radio().pa_enable(enable != 0);
    },
    .rf_has_dig2 = [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        return c->radio().has_dig2() ? 1 : 0;
    },
    .rf_dig2_disable = [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->radio().dig2_disable();
    },

    .flash_cs = [](void* n, int selected) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        // The charge stands before now(), so the time handed to the flash is taken after the cost
        // of the pin change has been booked.
        c->flash().select(selected != 0, c->now());
    },
    .flash_rw_byte = [](void* n, uint8_t byte) {
        BoardCall c(n);
        c->charge_local(Flash::kByteCycles);
        // Cost is booked per byte, before the exchange is given its time: 4 command and address
        // bytes followed by 256 data bytes cost 260 times kByteCycles.
        return c->flash().exchange(byte, c->now());
    },

    .sensor_config = [](void* n, uint8_t s, uint32_t config) { BoardCall(n)->sensors().config(s, config); },
    .sensor_powerdown = [](void* n, uint8_t s) { BoardCall(n)->sensors().powerdown(s); },
    .sensor_set_drdy = [](void* n, uint8_t s, handler_t h, handler_arg_t a) {
        BoardCall(n)->sensors().set_drdy(s, h, a);
    },
    .sensor_drdy = [](void* n, uint8_t s) { return BoardCall(n)->sensors().drdy(s) ? 1 : 0; },
    .sensor_read_async = [](void* n, uint8_t s, int16_t* xyz, handler_t h, handler_arg_t a) {
        return BoardCall(n)->sensors().read_async(s, xyz, h, a);
    },
    .sensor_read = [](void* n, uint8_t s) { return BoardCall(n)->sensors().read(s); },

    .cpu = [](void* n) { return static_cast<Node*>(n)->shared_cpu(); },

    .heap_alloc = [](void* n, uint64_t size, uint64_t align, int required) -> void* {
        // The return type is spelled out so that the lambda's type matches the table's void* field
        // whatever pointer type the node returns.
        return BoardCall(n)->heap_alloc(size, align, required != 0);
    },
    .heap_free = [](void* n, void* block) { BoardCall(n)->heap_free(block); },
    .heap_size = [](void* n, const void* block) -> uint64_t { return BoardCall(n)->heap().size_of(block); },
};

}  // namespace

// The table has static storage and holds no node state, so the reference stays valid for the whole
// run and one table can serve any number of nodes.
const rpl_sim_host& board_calls() { return kHost; }

}  // namespace sim
