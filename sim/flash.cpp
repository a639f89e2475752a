/*
 * Loads and saves the flash contents block by block and formats the audit as a CSV row. An absent
 * block stands for an erased one: load() drops blocks that are all 0xFF, and save() writes 0xFF
 * bytes for those it does not find. The saved file thus has a place for each block, at its own
 * offset.
 */
#include "sim/flash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace sim {

bool Flash::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    Block block;
    for (size_t i = 0; i < Blocks::kCount; ++i) {
        // A short file ends the loop here: a partly read block is discarded, and it and the blocks
        // after it keep what they held.
        if (!in.read(reinterpret_cast<char*>(block.data()), block.size())) {
            break;
        }
        if (std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0xFF; })) {
            blocks_.reset(i);
        } else {
            blocks_[i] = std::make_unique<Block>(block);
        }
    }
    return true;
}

void Flash::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Block erased;
    erased.fill(0xFF);
    for (size_t i = 0; i < Blocks::kCount; ++i) {
        const Block* b = blocks_.find(i);
        const Block& data = b != nullptr ? *b : erased;
        out.write(reinterpret_cast<const char*>(data.data()), data.size());
    }
}

std::string Flash::csv_header() {
    return "node,bytes_programmed,pages_programmed,subsectors_erased,sectors_erased,bulk_erases,"
           "longest_busy_wait_ms,longest_busy_wait_op,longest_busy_wait_end_s,busy_wait_total_ms,"
           "writes_outside_allowed,programmed_ranges\n";
}

std::string Flash::csv_row(std::string_view node) const {
    const Audit& a = audit();
    char buf[320];
    // With no busy wait recorded, its operation and end time stay empty but keep their commas, so
    // the columns still match the header.
    std::snprintf(buf, sizeof buf,
                  "%.*s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%.3f,%s,%s,%.3f,%" PRIu64 ",",
                  static_cast<int>(node.size()), node.data(), a.bytes_programmed, a.pages_programmed,
                  a.subsectors_erased, a.sectors_erased, a.bulk_erases, to_seconds(a.longest_poll) * 1e3,
                  a.longest_poll == 0 ? "" : to_string(a.longest_poll_op),
                  a.longest_poll == 0 ? "" : format_time(a.longest_poll_end).c_str(),
                  to_seconds(a.total_poll) * 1e3, a.violations);
    // Ranges as 0xBEGIN-0xEND (end exclusive), separated by spaces.
    std::string row = buf;
    // Empty before the first range only: two ranges give "0x0-0x100 0x1000-0x1200". The row has
    // its own copy of buf by now, so the loop can reuse it.
    const char* sep = "";
    for (const Range& r : programmed()) {
        std::snprintf(buf, sizeof buf, "%s0x%x-0x%x", sep, r.begin, r.end);
        row += buf;
        sep = " ";
    }
    return row + "\n";
}

}  // namespace sim
