/*
 * Turns the time spent in each power state into a duty cycle, an energy and a CSV table. Times,
 * currents and columns share the index order of PowerState, so a new state needs a matching entry
 * in the current table and a name here.
 */
#include "sim/radio/energy.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace sim::radio {

std::string_view power_state_name(PowerState s) {
    switch (s) {
    case PowerState::Off: return "off";
    case PowerState::Sleep: return "sleep";
    case PowerState::TrxOff: return "trx_off";
    case PowerState::PllOn: return "pll_on";
    case PowerState::RxOn: return "rx_on";
    case PowerState::BusyRx: return "busy_rx";
    case PowerState::BusyTx: return "busy_tx";
    case PowerState::Transition: return "transition";
    case PowerState::Count: break;
    }
    return "?";
}

Time EnergyAccount::total() const {
    Time sum = 0;
    for (Time t : time) {
        sum += t;
    }
    return sum;
}

double EnergyAccount::duty_cycle() const {
    // Unpowered time is left out: 50 s off, 48 s asleep and 2 s receiving give 2 / 50 = 0.04.
    const Time powered = total() - time[static_cast<std::size_t>(PowerState::Off)];
    // A node that was not powered at all reports 0 instead of dividing by 0.
    if (powered <= 0) {
        return 0.0;
    }
    const Time on = time[static_cast<std::size_t>(PowerState::RxOn)] +
                    time[static_cast<std::size_t>(PowerState::BusyRx)] +
                    time[static_cast<std::size_t>(PowerState::BusyTx)];
    return static_cast<double>(on) / static_cast<double>(powered);
}

double EnergyAccount::energy_mj() const {
    double mj = 0.0;
    for (std::size_t i = 0; i < kPowerStateCount; ++i) {
        const double seconds = static_cast<double>(time[i]) / static_cast<double>(usec(1'000'000));
        // For example, 10 s of listening at 12.3 mA and 3 V cost 369 mJ.
        mj += kStateCurrentMa[i] * kSupplyVoltage * seconds;  // mA x V x s = mJ
    }
    return mj;
}

void write_energy_csv(const std::string& path, const std::vector<NodeEnergy>& nodes) {
    std::ofstream out(path);
    if (!out) {
        throw std::runtime_error("cannot create " + path);
    }
    out << "node";
    // The headings run through the same indices as the account's times below, which keeps names
    // and values in the same columns.
    for (std::size_t i = 0; i < kPowerStateCount; ++i) {
        out << ',' << power_state_name(static_cast<PowerState>(i)) << "_s";
    }
    out << ",duty_cycle,energy_mj\n";
    char buf[64];
    for (const NodeEnergy& n : nodes) {
        out << n.node;
        for (Time t : n.account.time) {
            std::snprintf(buf, sizeof buf, ",%.6f", static_cast<double>(t) / static_cast<double>(usec(1'000'000)));
            out << buf;
        }
        std::snprintf(buf, sizeof buf, ",%.6f,%.3f\n", n.account.duty_cycle(), n.account.energy_mj());
        out << buf;
    }
    // The stream remembers a failed write, so one test after the loop covers the rows written so
    // far.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace sim::radio
