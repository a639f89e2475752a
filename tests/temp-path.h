// A path under the test's temporary directory that is removed, with all it
// holds, when the test ends, passed or failed. Its name starts with the
// process id, so runs of the same test from other trees at the same time use
// other paths.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace rpl_test {

class TempPath {
public:
    explicit TempPath(const std::string& name)
        : path_((std::filesystem::path(::testing::TempDir()) / (std::to_string(getpid()) + "-" + name)).string()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ~TempPath() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    const std::string& str() const { return path_; }
    operator const std::string&() const { return path_; }

private:
    std::string path_;
};

}  // namespace rpl_test
