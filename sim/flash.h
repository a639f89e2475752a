// A node's external flash in the simulator: the N25Q128 model, which the
// node keeps across resets and power cycles, with its contents optionally
// loaded from and saved to a file, and its audit as a row of flash.csv.
#pragma once

#include <string>
#include <string_view>

#include "sim/n25q/n25q.h"

namespace sim {

class Flash : public N25q {
public:
    // What the board charges per byte exchanged.
    static constexpr Time kByteCycles = kSpiByteTime;

    bool load(const std::string& path);  // false if the file is absent
    void save(const std::string& path) const;

    // flash.csv: a header line, and one line per node of its audit.
    static std::string csv_header();
    std::string csv_row(std::string_view node) const;
};

}  // namespace sim
