// Running a helper program (tshark) from a test and reading what it printed.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

// Runs command through the shell; its standard output, empty if it could not start.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

} // namespace test_support
