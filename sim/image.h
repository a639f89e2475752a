// Private copies of an image: one per node, each with its own globals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/sim/sim-abi.h"

namespace sim {

// An image file, read once and shared by every copy of it.
class ImageFile {
public:
    explicit ImageFile(std::string path);
    const std::string& path() const { return path_; }
    // What a copy needs: the file up to the end of its last segment, without
    // the debug sections and section table behind it (kept in the file on disk).
    const std::vector<char>& loadable() const { return loadable_; }
    size_t hash() const { return hash_; }  // of the contents
    // The address space the loader maps for a copy (length 0 if unknown),
    // from the page of the first loadable segment.
    size_t map_length() const { return map_length_; }
    uintptr_t map_start() const { return map_start_; }

private:
    std::string path_;
    std::vector<char> loadable_;
    size_t hash_ = 0;
    size_t map_length_ = 0;
    uintptr_t map_start_ = 0;
};

// One loaded copy. The loader sees each copy as a distinct file (an
// anonymous memory file), so the copies share nothing but code pages of the
// host's own libraries. reset_globals() puts every writable byte of the
// copy back to what it was right after loading.
class ImageCopy {
public:
    explicit ImageCopy(std::shared_ptr<const ImageFile> file);
    ~ImageCopy();
    ImageCopy(const ImageCopy&) = delete;
    ImageCopy& operator=(const ImageCopy&) = delete;

    using MainFn = int (*)();
    MainFn main() const { return main_; }
    rpl_sim_attach_fn attach() const { return attach_; }
    rpl_sim_attach_fn attach_libc() const { return attach_libc_; }
    void reset_globals();
    const std::string& path() const { return file_->path(); }
    const std::shared_ptr<const ImageFile>& file() const { return file_; }
    // The variables a wake-up touches (the image's .data.hot and .bss.hot),
    // empty for an image linked without them.
    const uint8_t* hot_begin() const { return hot_begin_; }
    size_t hot_size() const { return hot_size_; }

private:
    bool share_read_only_pages(uintptr_t base, const void* phdrs, unsigned count);
    void own_writable_pages(uintptr_t base, const void* phdrs, unsigned count, uintptr_t relro_start,
                            uintptr_t relro_end);

    struct Range {  // writable, not read-only once relocated
        uint8_t* start;
        size_t size;
    };
    struct Piece {  // non-zero bytes of a range right after loading
        uint8_t* start;
        size_t size;
        size_t offset;  // into snapshot_
    };

    std::shared_ptr<const ImageFile> file_;
    int fd_ = -1;
    void* handle_ = nullptr;
    MainFn main_ = nullptr;
    rpl_sim_attach_fn attach_ = nullptr;
    rpl_sim_attach_fn attach_libc_ = nullptr;
    std::vector<Range> ranges_;
    std::vector<Piece> pieces_;
    std::vector<uint8_t> snapshot_;
    const uint8_t* hot_begin_ = nullptr;
    size_t hot_size_ = 0;
};

// Copies are never unloaded: the loader keeps an image that holds unique
// symbols (as C++ inline variables make) for good, and would hand the old
// copy out again for a reused name. So a copy that no node uses any more
// goes back to a process-wide pool and is handed out again, its globals
// reset when its node powers on.
struct ImageCopyReturn {
    void operator()(ImageCopy* copy) const;
};
using ImageCopyHandle = std::unique_ptr<ImageCopy, ImageCopyReturn>;
ImageCopyHandle acquire_image_copy(std::shared_ptr<const ImageFile> file);

}  // namespace sim
