/*
 * Measures the host through /proc and getrlimit, adds up what a scenario's nodes will map and
 * open, and refuses with a ScenarioError that carries the numbers when they do not fit.
 * preflight() chains the checks, so one that throws keeps the later ones from running; the limits
 * are sampled before preload_images() maps its copies, which would otherwise be counted twice.
 * output_files() gives the names that check_outputs() then looks for in the output directory.
 * OutputGuard works apart from the checks: it lists the directory when constructed and, unless
 * told to keep, deletes on destruction the entries that list lacks.
 */
#include "sim/preflight.h"

#include <elf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "sim/image.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Maps the process needs besides its nodes' (its own libraries, the
// sanitizers' shadow, thread stacks, the output files being written).
constexpr size_t kMapsReserve = 512;
constexpr size_t kFilesReserve = 64;
// A node's fiber stack is one map and its guard page another.
constexpr size_t kStackMaps = 2;

// Counts newline characters; /proc/self/maps has one line per mapping. A file that cannot be
// opened reads as empty and gives 0.
size_t count_lines(const char* path) {
    std::ifstream in(path);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Zero stands for an unreadable file as well as for a real 0; check_capacity() skips the test of a
// limit that is zero.
size_t read_number(const char* path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    return in >> v ? static_cast<size_t>(v) : 0;
}

}  // namespace

HostLimits HostLimits::current() {
    HostLimits h;
    h.max_maps = read_number("/proc/sys/vm/max_map_count");
    h.maps_in_use = count_lines("/proc/self/maps");
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // No limit becomes 0, the value check_capacity() takes as nothing to enforce.
        h.max_files = files.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(files.rlim_cur);
    }
    std::error_code ec;
    // The walk holds a descriptor on the directory itself, so the count includes that one. With
    // the error_code forms a host without /proc leaves the count at 0 instead of throwing.
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++h.files_in_use;
    }
    return h;
}

size_t maps_per_node(const std::string& image_path) {
    constexpr size_t kTypical = 6;  // of the images built here, if the file cannot be read
    std::ifstream in(image_path, std::ios::binary);
    Elf64_Ehdr eh{};
    // Only what the loop below relies on is tested: a 64-bit ELF, program headers of the size it
    // reads, and at most 256 of them, which bounds the walk. Any other file gets the estimate 6 +
    // 2 = 8 and no error here; the loader has its say in preload_images().
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256) {
        return kTypical + kStackMaps;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t maps = 0;
    bool relro = false;
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) {
            return kTypical + kStackMaps;
        }
        if (ph.p_type == PT_GNU_RELRO) {
            relro = true;
        }
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        ++maps;
        // Zero-filled memory past the file's last page is a map of its own.
        const size_t file_end = (ph.p_vaddr + ph.p_filesz + page - 1) / page * page;
        // With 4096-byte pages, a segment at 0x3000 with 0x800 bytes in the file has file_end
        // 0x4000. If it takes 0x3000 bytes in memory it ends at 0x6000 and counts twice; if it
        // takes 0x1000 it ends at 0x4000 and counts once.
        if (ph.p_vaddr + ph.p_memsz > file_end) {
            ++maps;
        }
    }
    // Making the RELRO range read-only after relocation splits a data mapping, hence one more.
    return maps + (relro ? 1 : 0) + kStackMaps;
}

void check_capacity(const Scenario& sc, const HostLimits& limits) {
    // Nodes often share an image, so its headers are read once per path and not once per node.
    std::map<std::string, size_t> per_image;
    size_t maps = 0;
    for (const NodeConfig& n : sc.nodes) {
        auto it = per_image.find(n.image);
        if (it == per_image.end()) {
            it = per_image.emplace(n.image, maps_per_node(n.image)).first;
        }
        maps += it->second;
    }
    const size_t nodes = sc.nodes.size();
    // Needs at least one node, the divisor here. Rounding up keeps the room estimate on the low
    // side: 17 maps over 2 nodes count as 9 each.
    const size_t each = (maps + nodes - 1) / nodes;
    if (limits.max_maps > 0 && limits.maps_in_use + maps + kMapsReserve > limits.max_maps) {
        // The sizes are unsigned, so the comparison must come before the subtraction or a full
        // host would show an enormous room. With a limit of 65530, 100 maps in use and 8 per node,
        // (65530 - 100 - 512) / 8 gives 8114 nodes.
        const size_t room = limits.max_maps > limits.maps_in_use + kMapsReserve
                                ? (limits.max_maps - limits.maps_in_use - kMapsReserve) / each
                                : 0;
        // Rounded up to a multiple of 65536, so a need of 70000 maps suggests 131072.
        const size_t want = (limits.maps_in_use + maps + kMapsReserve + 65535) / 65536 * 65536;
        throw ScenarioError(sc.source + ": " + std::to_string(nodes) + " nodes need " + std::to_string(maps) +
                            " memory maps (" + std::to_string(each) + " each), more than this host allows "
                            "(vm.max_map_count = " + std::to_string(limits.max_maps) + ", " +
                            std::to_string(limits.maps_in_use) + " in use): room for about " +
                            std::to_string(room) + " nodes; raise it (sysctl -w vm.max_map_count=" +
                            std::to_string(want) + ") or run fewer nodes");
    }
    // Each node's image copy keeps a file open; so does every capture.
    const size_t files = nodes + sc.output.captures.size();
    if (limits.max_files > 0 && limits.files_in_use + files + kFilesReserve > limits.max_files) {
        const size_t room = limits.max_files > limits.files_in_use + kFilesReserve
                                ? limits.max_files - limits.files_in_use - kFilesReserve
                                : 0;
        throw ScenarioError(sc.source + ": " + std::to_string(nodes) + " nodes need " + std::to_string(files) +
                            " open files, more than this process may open (ulimit -n " +
                            std::to_string(limits.max_files) + ", " + std::to_string(limits.files_in_use) +
                            " open): room for about " + std::to_string(room) +
                            " nodes; raise the hard limit (ulimit -Hn, limits.conf) or run fewer nodes");
    }
}

void preload_images(const Scenario& sc) {
    std::set<std::string> done;
    for (const NodeConfig& n : sc.nodes) {
        // insert() reports true for the first node that names an image only, so each path is
        // loaded once.
        if (done.insert(n.image).second) {
            // The copy goes back to the pool, where the image's first node finds it.
            acquire_image_copy(std::make_shared<const ImageFile>(n.image));
        }
    }
}

std::vector<std::string> output_files(const Scenario& sc) {
    std::vector<std::string> files = {"serial.log", "events.log", "radio.pcap", "energy.csv",
                                      "flash.csv",  "run.json",   "scenario.toml"};
    if (sc.output.radio_log) {
        files.push_back("radio.csv");
    }
    for (const NodeConfig& n : sc.nodes) {
        // Captures are listed by node id; an id that no node has adds no file name.
        if (std::find(sc.output.captures.begin(), sc.output.captures.end(), n.id) != sc.output.captures.end()) {
            files.push_back("radio-" + node_name(n) + ".pcap");
        }
        if (!n.flash_file.empty()) {
            files.push_back("flash/" + node_name(n) + ".flash");
        }
    }
    return files;
}

void check_outputs(const Scenario& sc, const std::string& out_dir) {
    auto fail = [](const std::string& what) { throw ScenarioError(what); };
    auto writable_dir = [](const fs::path& p) {
        std::error_code ec;
        // Making an entry in a directory takes search permission as well as write permission.
        return fs::is_directory(p, ec) && access(p.c_str(), W_OK | X_OK) == 0;
    };
    std::error_code ec;
    const fs::path out(out_dir.empty() ? "." : out_dir);
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) {
            fail("output directory " + out.string() + " is not a directory");
        }
        if (!writable_dir(out)) {
            fail("cannot write into output directory " + out.string());
        }
    } else {
        // Made with its missing parents: the nearest one there must take them.
        fs::path above = fs::absolute(out, ec);
        // The path is absolute, so the climb ends at the root at the latest, where parent_path()
        // returns the path itself. For /data/a/b with only /data present it stops at /data.
        while (above.has_parent_path() && above != above.parent_path() && !fs::exists(above, ec)) {
            above = above.parent_path();
        }
        if (!writable_dir(above)) {
            fail("cannot make output directory " + out.string() + ": " + above.string() +
                 (fs::is_directory(above, ec) ? " is not writable" : " is not a directory"));
        }
        return;  // nothing in the way inside a directory that does not exist
    }
    for (const std::string& f : output_files(sc)) {
        const fs::path p = out / f;
        // The link itself is looked at, not its target, so a symbolic link under an output's name
        // is refused as something other than a file.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (f.starts_with("flash/")) {
            const fs::file_status dir = fs::status(p.parent_path(), ec);
            if (fs::exists(dir) && !writable_dir(p.parent_path())) {
                fail("cannot write " + p.string() + ": " + p.parent_path().string() + " is not a writable directory");
            }
        }
        // A name not yet taken needs only the directory, which was tested above.
        if (!fs::exists(st)) {
            continue;
        }
        if (!fs::is_regular_file(st) || access(p.c_str(), W_OK) != 0) {
            fail("cannot write " + p.string() + (fs::is_regular_file(st) ? "" : ": something other than a file is there"));
        }
    }
}

void preflight(const Scenario& sc, const std::string& out_dir) {
    check_flash_files(sc);
    check_capacity(sc, HostLimits::current());
    preload_images(sc);
    check_outputs(sc, out_dir);
}

namespace {

std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out.push_back(fs::relative(it->path(), dir, ec).string());
    }
    // The destructor depends on this order twice: binary_search needs a sorted list, and a
    // directory sorts before its own entries, so the reversed list has the entries first.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

OutputGuard::OutputGuard(std::string out_dir) : out_dir_(std::move(out_dir)) {
    std::error_code ec;
    existed_ = fs::is_directory(out_dir_, ec);
    if (existed_) {
        before_ = entries_below(out_dir_);
    }
}

OutputGuard::~OutputGuard() {
    if (keep_) {
        return;
    }
    std::error_code ec;
    if (!existed_) {
        fs::remove_all(out_dir_, ec);
        return;
    }
    // Deepest first, so that a new directory is empty when its turn comes.
    std::vector<std::string> now = entries_below(out_dir_);
    std::reverse(now.begin(), now.end());
    for (const std::string& e : now) {
        // Compared by name alone: a file that was there before stays, even if the run has since
        // rewritten it.
        if (!std::binary_search(before_.begin(), before_.end(), e)) {
            // Taking an error_code keeps a failed removal from throwing out of the destructor, and
            // a directory that still holds something is left in place.
            fs::remove(fs::path(out_dir_) / e, ec);
        }
    }
}

}  // namespace sim
