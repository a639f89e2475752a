#include "sim/image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <stdexcept>

#include "sim/sanitizer.h"

namespace sim {

// The file whose read-only pages every copy of an image maps (the first copy's).
int shared_text_fd(const ImageFile& file, int own_fd);

namespace {

// Where copies go: each in a 2 MiB slot of its own, at the same offset in
// every slot. 400 idle nodes ran about 2.5 times as fast so as with the
// copies side by side, 100 nodes 1.5 times. Most likely the host CPU's branch
// predictors, which find code by its virtual address, then share what they
// learnt across copies of the same code: a node's wake-up runs on
// predictions that the other nodes' wake-ups trained.
//
// Slots are address space reserved without memory behind it. Just before the
// loader maps a copy, its slot is opened: it is then the highest free space
// that fits below the libraries, where the kernel puts a new mapping, since
// all space that fits above the slots is reserved too. A copy that lands
// elsewhere all the same (something freed memory there since) runs as well,
// only slower; the space above is then reserved again for the next copy.
class Slots {
public:
    static constexpr uintptr_t kSize = uintptr_t{2} << 20;

    static Slots& get() {
        static Slots* s = new Slots;  // the slots stay reserved for good
        return *s;
    }
    std::mutex& mutex() { return mutex_; }

    // Frees a slot for a copy of length bytes; 0 if there is none.
    uintptr_t open(size_t length) {
        if (length == 0 || length > kSize || misses_ >= kMisses) {
            return 0;
        }
        if (free_.empty() && !reserve_more()) {
            return 0;
        }
        const uintptr_t slot = free_.back();
        if (refill_) {
            reserve_free_space_above(slot);
            refill_ = false;
        }
        free_.pop_back();
        if (munmap(reinterpret_cast<void*>(slot), length) != 0) {
            return 0;
        }
        return slot;
    }

    // After the loader mapped the copy at landed: if that is not its slot,
    // the slot is reserved again for a later copy.
    void settle(uintptr_t slot, size_t length, uintptr_t landed) {
        if (slot == 0) {
            return;
        }
        if (landed == slot) {
            misses_ = 0;
            return;
        }
        if (reserve(slot, length)) {
            free_.push_back(slot);
        }
        refill_ = true;
        ++misses_;
    }

private:
    static bool reserve(uintptr_t at, size_t length) {
        void* m = mmap(reinterpret_cast<void*>(at), length, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (m == MAP_FAILED) {
            return false;
        }
        if (reinterpret_cast<uintptr_t>(m) != at) {  // a kernel that took the address as a hint only
            munmap(m, length);
            return false;
        }
        return true;
    }

    bool reserve_more() {
        // Under a limit on address space the reservations would count
        // against it: copies then go where the loader puts them.
        struct rlimit space {};
        if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) {
            return false;
        }
        constexpr size_t kCount = 256;
        void* m = mmap(nullptr, (kCount + 1) * kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            return false;
        }
        const uintptr_t first = (reinterpret_cast<uintptr_t>(m) + kSize - 1) & ~(kSize - 1);
        for (size_t i = 0; i < kCount; ++i) {
            free_.push_back(first + i * kSize);  // the highest is opened first
        }
        reserve_free_space_above(first);
        return true;
    }

    // Reserves every free gap between mappings from the address up to the
    // end of the highest loaded object, where the kernel would otherwise put
    // a new mapping first. Never the main stack's room to grow.
    static void reserve_free_space_above(uintptr_t at) {
        uintptr_t upper = 0;
        dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* data) {
                auto* top = static_cast<uintptr_t*>(data);
                for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                    if (ph.p_type == PT_LOAD) {
                        *top = std::max<uintptr_t>(*top, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                    }
                }
                return 0;
            },
            &upper);
        const char here = 0;
        const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
        struct rlimit stack {};
        uintptr_t room = uintptr_t{1} << 30;
        if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < room) {
            room = static_cast<uintptr_t>(stack.rlim_cur);
        }
        const uintptr_t stack_low = sp > room + (uintptr_t{16} << 20) ? sp - room - (uintptr_t{16} << 20) : 0;
        const uintptr_t stack_high = sp + (uintptr_t{16} << 20);

        std::ifstream maps("/proc/self/maps");
        std::string line;
        uintptr_t prev_end = 0;
        while (std::getline(maps, line)) {
            unsigned long start = 0, end = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) {
                continue;
            }
            if (start >= upper) {
                break;
            }
            const bool near_stack = start > stack_low && prev_end < stack_high;
            if (prev_end >= at && start > prev_end && !near_stack) {
                reserve(prev_end, start - prev_end);
            }
            prev_end = std::max<uintptr_t>(prev_end, end);
        }
    }

    // Where the kernel does not place mappings as described (under a
    // memory checker, for example), copies go where the loader puts them.
    static constexpr unsigned kMisses = 4;

    std::mutex mutex_;
    std::vector<uintptr_t> free_;
    bool refill_ = false;
    unsigned misses_ = 0;  // copies in a row that missed their slot
};

}  // namespace

ImageFile::ImageFile(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("cannot read image " + path_);
    }
    // Read at its size: the whole file is kept only until it is trimmed.
    const std::streamoff size = in.tellg();
    std::vector<char> bytes;
    if (size >= 0 && in.seekg(0)) {
        bytes.resize(static_cast<size_t>(size));
        if (!in.read(bytes.data(), size)) {
            throw std::runtime_error("cannot read image " + path_);
        }
    } else {
        in.clear();
        in.seekg(0);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    hash_ = std::hash<std::string_view>{}(std::string_view(bytes.data(), bytes.size()));

    loadable_ = std::move(bytes);
    ElfW(Ehdr) eh;
    if (loadable_.size() < sizeof eh) {
        return;
    }
    std::memcpy(&eh, loadable_.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(ElfW(Phdr)) ||
        eh.e_phoff + static_cast<size_t>(eh.e_phnum) * sizeof(ElfW(Phdr)) > loadable_.size()) {
        return;  // not what we can trim: the loader will judge it
    }
    size_t end = eh.e_phoff + static_cast<size_t>(eh.e_phnum) * sizeof(ElfW(Phdr));
    // The loader maps the span of the loadable segments, from the page of
    // the first to the end of the last, in one piece.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t map_start = UINT64_MAX, map_end = 0;
    for (ElfW(Half) i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        std::memcpy(&ph, loadable_.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
        if (ph.p_type == PT_LOAD && ph.p_memsz <= UINT64_MAX - ph.p_vaddr - page) {
            map_start = std::min<uint64_t>(map_start, ph.p_vaddr & ~(page - 1));
            map_end = std::max<uint64_t>(map_end, (ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1));
        }
    }
    if (map_end > map_start) {
        map_length_ = static_cast<size_t>(map_end - map_start);
        map_start_ = static_cast<uintptr_t>(map_start);
    }
    if (end >= loadable_.size()) {
        return;
    }
    loadable_.resize(end);
    loadable_.shrink_to_fit();
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    std::memcpy(loadable_.data(), &eh, sizeof eh);
}

namespace {

// Calls fn(offset, size) for each run of a writable segment of a copy that
// may be touched. Under AddressSanitizer the segment has guard zones between
// the image's globals, which nothing may touch: they are left out.
template <typename Fn>
void for_each_open_run(const uint8_t* segment, size_t size, Fn fn) {
#if RPL_SIM_ASAN
    size_t i = 0;
    while (i < size) {
        const void* guard = __asan_region_is_poisoned(const_cast<uint8_t*>(segment + i), size - i);
        const size_t run = guard == nullptr ? size - i : static_cast<size_t>(static_cast<const uint8_t*>(guard) - (segment + i));
        if (run > 0) {
            fn(i, run);
        }
        i += run;
        while (i < size && __asan_address_is_poisoned(segment + i)) {
            ++i;
        }
    }
#else
    (void)segment;
    if (size > 0) {
        fn(size_t{0}, size);
    }
#endif
}

// Snapshots and resets go by cache lines: most of an image's writable data
// is zero after loading, and only its non-zero lines are kept.
constexpr size_t kLine = 64;

bool all_zero(const uint8_t* p, size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

struct PhdrQuery {
    ElfW(Addr) base;
    const ElfW(Phdr)* phdr = nullptr;
    ElfW(Half) count = 0;
};

int find_phdrs(struct dl_phdr_info* info, size_t, void* data) {
    auto* q = static_cast<PhdrQuery*>(data);
    if (info->dlpi_addr == q->base && info->dlpi_phnum > 0) {
        q->phdr = info->dlpi_phdr;
        q->count = info->dlpi_phnum;
        return 1;
    }
    return 0;
}

// Code the loader had to patch differs between copies: it cannot be shared.
bool has_text_relocations(const struct link_map* map) {
    for (const ElfW(Dyn)* d = map->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) {
            return true;
        }
    }
    return false;
}

}  // namespace

ImageCopy::ImageCopy(std::shared_ptr<const ImageFile> file) : file_(std::move(file)) {
    fd_ = memfd_create("rpl-sim-image", MFD_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    const auto& bytes = file_->loadable();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd_);
            throw std::runtime_error("cannot copy image " + file_->path());
        }
        done += static_cast<size_t>(n);
    }
    // The descriptor stays open for the copy's lifetime: the loader keys
    // loaded objects by name, and the name must not be reused.
    const std::string name = "/proc/self/fd/" + std::to_string(fd_);
    {
        Slots& slots = Slots::get();
        std::lock_guard<std::mutex> lock(slots.mutex());
        const size_t length = file_->map_length();
        const uintptr_t slot = slots.open(length);
        handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        struct link_map* landed = nullptr;
        if (handle_ != nullptr) {
            dlinfo(handle_, RTLD_DI_LINKMAP, &landed);
        }
        slots.settle(slot, length, landed == nullptr ? 0 : static_cast<uintptr_t>(landed->l_addr) + file_->map_start());
    }
    if (handle_ == nullptr) {
        const std::string why = dlerror();
        ::close(fd_);
        throw std::runtime_error("cannot load image " + file_->path() + ": " + why);
    }
    const auto* abi = static_cast<const uint32_t*>(dlsym(handle_, "rpl_sim_abi_version"));
    if (abi == nullptr || *abi != RPL_SIM_ABI_VERSION) {
        const std::string built = abi == nullptr ? "an older one" : "version " + std::to_string(*abi);
        dlclose(handle_);
        ::close(fd_);
        throw std::runtime_error("image " + file_->path() + " was built for another board interface (" + built +
                                 ", this simulator has version " + std::to_string(RPL_SIM_ABI_VERSION) +
                                 "): rebuild it");
    }
    main_ = reinterpret_cast<MainFn>(dlsym(handle_, "main"));
    attach_ = reinterpret_cast<rpl_sim_attach_fn>(dlsym(handle_, "rpl_sim_attach"));
    attach_libc_ = reinterpret_cast<rpl_sim_attach_fn>(dlsym(handle_, "rpl_sim_attach_libc"));
    const auto* load_allocations = static_cast<const uint32_t*>(dlsym(handle_, "rpl_sim_load_allocations"));
    if (main_ == nullptr || attach_ == nullptr || attach_libc_ == nullptr || load_allocations == nullptr) {
        dlclose(handle_);
        ::close(fd_);
        throw std::runtime_error("image " + file_->path() +
                                 " lacks main, rpl_sim_attach or rpl_sim_attach_libc (not linked with board_sim?)");
    }
    if (*load_allocations != 0) {
        // Globals are reset to their state after loading at every boot; heap
        // blocks they held then would be shared by every life of the node.
        // The copy stays loaded and its descriptor open: the loader would
        // hand the same copy out again for a reused name.
        const uint32_t n = *load_allocations;
        throw std::runtime_error("image " + file_->path() + " takes " + std::to_string(n) +
                                 " heap block(s) in static constructors, while it loads; a node's "
                                 "statics must not own heap memory (allocate on first use instead)");
    }

    const auto* hot_begin = static_cast<const uint8_t*>(dlsym(handle_, "rpl_sim_hot_begin"));
    const auto* hot_end = static_cast<const uint8_t*>(dlsym(handle_, "rpl_sim_hot_end"));
    if (hot_begin != nullptr && hot_end != nullptr && hot_end > hot_begin) {
        // A few lines are what a wake-up needs; more would cost more to
        // prefetch than they save.
        hot_begin_ = hot_begin;
        hot_size_ = std::min<size_t>(static_cast<size_t>(hot_end - hot_begin), 1024);
    }

    struct link_map* map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    PhdrQuery q{map->l_addr};
    dl_iterate_phdr(find_phdrs, &q);
    const bool shared = !has_text_relocations(map) && share_read_only_pages(q.base, q.phdr, q.count);

    // Writable, not read-only-after-relocation parts of the copy.
    ElfW(Addr) relro_start = 0, relro_end = 0;
    for (ElfW(Half) i = 0; i < q.count; ++i) {
        if (q.phdr[i].p_type == PT_GNU_RELRO) {
            relro_start = q.base + q.phdr[i].p_vaddr;
            relro_end = relro_start + q.phdr[i].p_memsz;
        }
    }
    for (ElfW(Half) i = 0; i < q.count; ++i) {
        const ElfW(Phdr)& ph = q.phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) {
            continue;
        }
        ElfW(Addr) start = q.base + ph.p_vaddr;
        const ElfW(Addr) end = start + ph.p_memsz;
        if (relro_end > start && relro_start <= start) {
            start = std::min(end, relro_end);
        }
        if (end > start) {
            auto* seg = reinterpret_cast<uint8_t*>(start);
            ranges_.push_back(Range{seg, end - start});
            // Keep the lines that are not zero, neighbours merged.
            for_each_open_run(seg, end - start, [&](size_t at, size_t size) {
                for (size_t i = at; i < at + size; i += kLine) {
                    const size_t n = std::min(kLine, at + size - i);
                    if (all_zero(seg + i, n)) {
                        continue;
                    }
                    if (!pieces_.empty() && pieces_.back().start + pieces_.back().size == seg + i) {
                        pieces_.back().size += n;
                    } else {
                        pieces_.push_back(Piece{seg + i, n, snapshot_.size()});
                    }
                    snapshot_.insert(snapshot_.end(), seg + i, seg + i + n);
                }
            });
        }
    }
    snapshot_.shrink_to_fit();
    pieces_.shrink_to_fit();
    if (shared) {
        own_writable_pages(q.base, q.phdr, q.count, relro_start, relro_end);
    }
}

// The loader maps each copy's code and constants from that copy's own file,
// so a hundred copies would fill the caches with a hundred copies of the same
// instructions. The files have the same contents and code has no load-time
// relocations: every copy maps its read-only segments from the first copy's
// file instead, and all copies run on the same physical pages.
bool ImageCopy::share_read_only_pages(uintptr_t base, const void* phdrs, unsigned count) {
    const int source = shared_text_fd(*file_, fd_);
    if (source == fd_) {
        return false;
    }
    bool all = true;
    const auto* ph = static_cast<const ElfW(Phdr)*>(phdrs);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (unsigned i = 0; i < count; ++i) {
        if (ph[i].p_type != PT_LOAD || (ph[i].p_flags & PF_W)) {
            continue;
        }
        if (ph[i].p_filesz != ph[i].p_memsz) {
            all = false;
            continue;
        }
        const uintptr_t start = (base + ph[i].p_vaddr) & ~(page - 1);
        const uintptr_t end = (base + ph[i].p_vaddr + ph[i].p_memsz + page - 1) & ~(page - 1);
        const off_t offset = static_cast<off_t>(ph[i].p_offset & ~(page - 1));
        int prot = 0;
        prot |= (ph[i].p_flags & PF_R) ? PROT_READ : 0;
        prot |= (ph[i].p_flags & PF_X) ? PROT_EXEC : 0;
        // Same file contents at the same offsets: the bytes do not change.
        if (mmap(reinterpret_cast<void*>(start), end - start, prot, MAP_PRIVATE | MAP_FIXED, source,
                 offset) == MAP_FAILED) {
            throw std::runtime_error("cannot share the code pages of image " + file_->path());
        }
    }
    return all;
}

// A copy's own file still backs the pages of its writable segments that no
// write has copied yet, and holds all of the image besides: about as much
// memory again as the rest of the copy, outside the process's mappings. Once
// the read-only segments come from the first copy's file, the writable pages
// move to anonymous memory with the same bytes and protection, and the file
// is emptied (it stays open: its name must not be reused).
void ImageCopy::own_writable_pages(uintptr_t base, const void* phdrs, unsigned count, uintptr_t relro_start,
                                   uintptr_t relro_end) {
#if RPL_SIM_ASAN
    // AddressSanitizer forbids reading the guard zones between the globals,
    // and reads the image from its file to name functions in its reports:
    // under it a copy keeps its pages and its file.
    (void)base, (void)phdrs, (void)count, (void)relro_start, (void)relro_end;
#else
    const auto* ph = static_cast<const ElfW(Phdr)*>(phdrs);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The loader makes whole pages read-only after relocation, up to the
    // last page the read-only part fills.
    relro_start &= ~(page - 1);
    relro_end &= ~(page - 1);
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < count; ++i) {
        if (ph[i].p_type != PT_LOAD || !(ph[i].p_flags & PF_W) || ph[i].p_filesz == 0) {
            continue;
        }
        // The part mapped from the file; the loader maps the rest anonymous.
        const uintptr_t start = (base + ph[i].p_vaddr) & ~(page - 1);
        const uintptr_t end = (base + ph[i].p_vaddr + ph[i].p_filesz + page - 1) & ~(page - 1);
        auto* at = reinterpret_cast<uint8_t*>(start);
        const size_t size = end - start;
        bytes.assign(at, at + size);
        if (mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            throw std::runtime_error("cannot move the data of image " + file_->path() + " to its own memory");
        }
        for (size_t off = 0; off < size; off += page) {
            if (!all_zero(bytes.data() + off, page)) {
                std::memcpy(at + off, bytes.data() + off, page);
            }
        }
        const uintptr_t ro_start = std::max(start, relro_start);
        const uintptr_t ro_end = std::min(end, relro_end);
        if (ro_end > ro_start &&
            mprotect(reinterpret_cast<void*>(ro_start), ro_end - ro_start, PROT_READ) != 0) {
            throw std::runtime_error("cannot protect the relocated data of image " + file_->path());
        }
    }
    if (ftruncate(fd_, 0) != 0) {
        throw std::runtime_error("cannot release the file of image " + file_->path());
    }
#endif
}

ImageCopy::~ImageCopy() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Zeroes the lines that are not zero, then writes back the snapshot's. Lines
// that are zero are only read, so pages of the copy that the firmware never
// touched stay unallocated.
void ImageCopy::reset_globals() {
    for (const Range& r : ranges_) {
        for_each_open_run(r.start, r.size, [&](size_t at, size_t size) {
            for (size_t i = at; i < at + size; i += kLine) {
                const size_t n = std::min(kLine, at + size - i);
                if (!all_zero(r.start + i, n)) {
                    std::memset(r.start + i, 0, n);
                }
            }
        });
    }
    for (const Piece& p : pieces_) {
        std::memcpy(p.start, snapshot_.data() + p.offset, p.size);
    }
}

namespace {

struct Pool {
    std::mutex mutex;
    // The file of the first copy of each image, whose read-only pages every
    // later copy maps (copies are never unloaded, so it stays open).
    std::map<std::pair<std::string, size_t>, int> text_fd;
    // Free copies by image path and contents.
    std::map<std::pair<std::string, size_t>, std::vector<std::unique_ptr<ImageCopy>>> free;
};

Pool& pool() {
    static Pool* p = new Pool;  // lives as long as the loaded copies: for good
    return *p;
}

std::pair<std::string, size_t> key_of(const ImageFile& f) {
    return {f.path(), f.hash()};
}

}  // namespace

int shared_text_fd(const ImageFile& file, int own_fd) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.text_fd.try_emplace(key_of(file), own_fd).first->second;
}

void ImageCopyReturn::operator()(ImageCopy* copy) const {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.free[key_of(*copy->file())].emplace_back(copy);
}

ImageCopyHandle acquire_image_copy(std::shared_ptr<const ImageFile> file) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = p.free.find(key_of(*file));
        if (it != p.free.end() && !it->second.empty()) {
            ImageCopy* copy = it->second.back().release();
            it->second.pop_back();
            return ImageCopyHandle(copy);
        }
    }
    return ImageCopyHandle(new ImageCopy(std::move(file)));
}

}  // namespace sim
