/*
 * Turns a parsed scenario into a JSON record of the run and saves it, with the scenario's own
 * text, in the output directory. The record is put together as a toml++ table, with small helpers
 * giving the nested tables, and becomes text in one step at the end. Most of it is copied from the
 * Scenario, but sizes and hashes of the images are taken from disk at that moment, so call this
 * while the files are still the ones the run uses.
 */
#include "sim/run-info.h"

#include <gcrypt.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

#include "sim/build-id.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Bumped when a field changes meaning or goes away.
constexpr int64_t kRunInfoFormat = 1;

toml::array position_of(const NodeConfig& n) {
    return toml::array{n.position[0], n.position[1], n.position[2]};
}

// Gives exactly two lower-case digits for each byte, leading zero kept: 0x0a becomes "0a". The
// third char of the buffer is for the terminating null that snprintf writes.
std::string hex(const unsigned char* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

toml::table gilbert_elliott_table(const radio::GilbertElliott& g) {
    return toml::table{{"p_good_bad", g.p_good_bad}, {"p_bad_good", g.p_bad_good}, {"loss_good", g.loss_good},
                       {"loss_bad", g.loss_bad}, {"step_s", g.step_s}};
}

// Settings that are not set are left out, so a reader can tell them from a zero; "links" is there
// even when it is empty. A trace is recorded by its path, not its contents.
toml::table radio_table(const radio::RadioConfig& r) {
    toml::table t{
        {"model", radio::to_string(r.model)},
        {"reference_loss_db", r.reference_loss_db},
        {"reference_distance_m", r.reference_distance_m},
        {"exponent", r.exponent},
        {"shadowing_sigma_db", r.shadowing_sigma_db},
        {"range_m", r.range_m},
        {"noise_floor_dbm", r.noise_floor_dbm},
        {"capture_threshold_db", r.capture_threshold_db},
        {"cca_status_wait", r.cca_status_wait},
        {"reception", radio::to_string(r.reception)},
        {"fading", radio::to_string(r.fading)},
        {"rician_k_db", r.rician_k_db},
        {"coherence_time_s", r.coherence_time_s},
        {"shadowing_drift_sigma_db", r.shadowing_drift_sigma_db},
        {"shadowing_drift_time_s", r.shadowing_drift_time_s},
        {"trace", r.trace_file},
    };
    if (r.gilbert_elliott) {
        t.insert("gilbert_elliott", gilbert_elliott_table(*r.gilbert_elliott));
    }
    toml::array links;
    for (const radio::LinkOverride& l : r.links) {
        toml::table link{{"from", static_cast<int64_t>(l.from)},
                         {"to", static_cast<int64_t>(l.to)},
                         {"both_ways", l.both_ways}};
        // Tests whether a loss was given, not its value: an override of 0 dB is written too.
        if (l.loss_db) {
            link.insert("loss_db", *l.loss_db);
        }
        if (l.gilbert_elliott) {
            link.insert("gilbert_elliott", gilbert_elliott_table(*l.gilbert_elliott));
        }
        links.push_back(std::move(link));
    }
    t.insert("links", std::move(links));
    return t;
}

}  // namespace

// Reads in pieces of 64 KiB, so memory use does not grow with the file. An empty file is no error:
// it gives the digest of zero bytes.
std::string sha256_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    // libgcrypt wants its version checked once before first use; no secure
    // memory is needed for a hash of public files.
    static const bool ready = [] {
        // The outcome is kept in a static, so a failed version check makes later calls throw as
        // well, without trying again.
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            return false;
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    gcry_md_hd_t handle = nullptr;
    // The order matters: with a failed set-up, gcry_md_open is not called at all.
    if (!ready || gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0) {
        throw std::runtime_error("sha256: cannot set up a digest");
    }
    // Owns the digest from here on, so that it is closed on an exception too.
    std::unique_ptr<gcry_md_handle, decltype(&gcry_md_close)> md(handle, &gcry_md_close);
    std::array<char, 1 << 16> buf;
    // The last read usually comes up short and ends the loop, but its bytes still count, hence
    // gcount: a file of 70000 bytes is hashed as 65536 and then 4464. A file of exactly 65536
    // bytes ends with a read of none.
    while (in) {
        in.read(buf.data(), buf.size());
        gcry_md_write(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    // gcry_md_read returns a pointer into the digest's own memory; hex copies it into a string
    // before md is closed on return.
    return hex(gcry_md_read(md.get(), GCRY_MD_SHA256), gcry_md_get_algo_dlen(GCRY_MD_SHA256));
}

std::string run_info_json(const Scenario& sc) {
    toml::table doc;
    doc.insert("format", kRunInfoFormat);
    doc.insert("scenario", toml::table{{"file", sc.source}, {"copy", "scenario.toml"}});
    // TOML integers are signed. parse_scenario accepts no seed above INT64_MAX, so one read there
    // keeps its value.
    doc.insert("seed", static_cast<int64_t>(sc.seed));
    doc.insert("duration_s", to_seconds(sc.duration));
    const auto config = sc.variables.find("config");
    // The variable named config also appears under "variables"; here it is an empty string when it
    // is not set.
    doc.insert("config", config != sc.variables.end() ? config->second : std::string());
    toml::table vars;
    for (const auto& [name, value] : sc.variables) {
        vars.insert(name, value);
    }
    doc.insert("variables", std::move(vars));
    toml::array command;
    for (const std::string& arg : sc.command_line) {
        command.push_back(arg);
    }
    doc.insert("command_line", std::move(command));
    doc.insert("simulator", toml::table{{"describe", build_describe()}, {"dirty", build_dirty()}});
    doc.insert("radio", radio_table(sc.radio));

    toml::array nodes;
    std::map<std::string, std::string> images;  // file -> name
    for (const NodeConfig& n : sc.nodes) {
        const std::string image = fs::path(n.image).stem().string();
        toml::table node{
            {"id", static_cast<int64_t>(n.id)},
            {"name", node_name(n)},
            {"image", image},
            {"position", position_of(n)},
            {"boot_s", to_seconds(n.boot_at)},
        };
        // A node without a flash file has no "flash" key, rather than an empty one.
        if (!n.flash_file.empty()) {
            node.insert("flash", n.flash_file);
        }
        nodes.push_back(std::move(node));
        // Nodes that share an image file add it once, so it is hashed once. The map also sorts the
        // list by path, whatever the order of the nodes.
        images.emplace(n.image, image);
    }
    doc.insert("nodes", std::move(nodes));
    toml::array image_list;
    for (const auto& [file, name] : images) {
        std::error_code ec;
        // A size that cannot be read becomes -1 instead of an exception; sha256_file still throws
        // if the file cannot be opened.
        const auto size = fs::file_size(file, ec);
        image_list.push_back(toml::table{{"name", name},
                                         {"file", fs::absolute(file).lexically_normal().string()},
                                         {"bytes", ec ? int64_t{-1} : static_cast<int64_t>(size)},
                                         {"sha256", sha256_file(file)}});
    }
    doc.insert("images", std::move(image_list));

    std::ostringstream out;
    out << toml::json_formatter{doc} << "\n";
    return out.str();
}

void write_run_info(const std::string& out_dir, const Scenario& sc) {
    fs::create_directories(out_dir);
    // Built before either file is opened: an unreadable image throws here and leaves existing
    // files in the directory untouched.
    const std::string json = run_info_json(sc);
    std::ofstream(fs::path(out_dir) / "run.json", std::ios::binary) << json;
    std::ofstream copy(fs::path(out_dir) / "scenario.toml", std::ios::binary);
    copy << sc.text;
    if (!copy) {
        throw std::runtime_error("cannot write " + out_dir + "/scenario.toml");
    }
}

}  // namespace sim
