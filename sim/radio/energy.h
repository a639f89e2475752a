// Time a radio spends in each of its power states, and what that costs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/radio/phy.h"

namespace sim::radio {

enum class PowerState : std::uint8_t {
    Off,         // board unpowered
    Sleep,
    TrxOff,      // also P_ON: crystal running, analogue parts off
    PllOn,
    RxOn,        // receiver listening
    BusyRx,
    BusyTx,
    Transition,  // STATE_TRANSITION_IN_PROGRESS
    Count,
};
constexpr std::size_t kPowerStateCount = static_cast<std::size_t>(PowerState::Count);

std::string_view power_state_name(PowerState s);

// Supply current per state (AT86RF231 datasheet, 3 V). PLL_ON is not
// published: RX_ON minus a few mA. Transitions are counted at PLL_ON
// current; BUSY_TX at the +3 dBm figure whatever the output power.
constexpr double kSupplyVoltage = 3.0;
constexpr std::array<double, kPowerStateCount> kStateCurrentMa = {
    0.0,      // Off
    0.00002,  // Sleep: 0.02 uA
    0.4,      // TrxOff
    9.3,      // PllOn (estimate)
    12.3,     // RxOn
    12.3,     // BusyRx
    14.0,     // BusyTx at +3 dBm
    9.3,      // Transition (as PLL_ON)
};

struct EnergyAccount {
    std::array<Time, kPowerStateCount> time{};

    Time total() const;
    // Fraction of the powered time with the receiver or transmitter on
    // (RX_ON, BUSY_RX, BUSY_TX).
    double duty_cycle() const;
    double energy_mj() const;
};

struct NodeEnergy {
    std::string node;
    EnergyAccount account;
};

// DIR/energy.csv: one line per node. Throws std::runtime_error on I/O errors.
void write_energy_csv(const std::string& path, const std::vector<NodeEnergy>& nodes);

}  // namespace sim::radio
