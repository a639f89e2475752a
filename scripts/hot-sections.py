#!/usr/bin/python3
"""Makes cmake/sim-hot-sections.txt: the input sections of simulator images
that a running node touches most, which the image link places together
(cmake/RplEval.cmake). Every node maps its own copy of an image, so the
fewer pages and lines its hot code and data span, the fewer TLB entries and
cache lines a wake-up needs, and the more nodes run before they are full.

Code comes from profiles of runs (perf record -e cpu-clock): each sample in
an image's code is mapped to the input section of the image's linker map
that holds it. Data comes from an access trace of a one-node run
(valgrind --tool=lackey --trace-mem=yes): each access to the copy's data
is mapped to the .data, .bss, .rodata or .data.rel.ro input section that
holds it.

To regenerate (from the top of the tree, after make build; IDLE.toml is a
network of a hundred idle kernel-test nodes as in scripts/bench.sh, for
about 30 s, and ONE.toml a single kernel-test node for 3 s):

    b=build/host
    perf record -e cpu-clock -F 20000 -o idle.data \
        $b/sim/rpl-sim run IDLE.toml --out /tmp/o1 --images $b/images --quiet
    perf record -e cpu-clock -F 20000 -o grid.data \
        $b/sim/rpl-sim run scenarios/grid.toml --duration 120 --out /tmp/o2 \
        --images $b/images --quiet
    valgrind --tool=lackey --trace-mem=yes --log-fd=9 \
        $b/sim/rpl-sim run ONE.toml --out /tmp/o3 --images $b/images --quiet \
        9> >(gzip -1 > trace.gz)
    scripts/hot-sections.py --perf idle.data:$b/images/kernel-test \
        --perf grid.data:$b/images/rpl-eval-source-baseline \
        --lackey trace.gz:$b/images/kernel-test:BASE > cmake/sim-hot-sections.txt

BASE is where the copy was loaded: the start of the first line of
/proc/PID/maps that names rpl-sim-image while the valgrind run goes on
(valgrind lays the process out the same way every time, so a second run
shows it too). Each --perf names a recording and the image (its .so beside
its .map) whose copies ran in it; in a run of several images the copies of
the one with most samples are taken. The build must be the one that was
traced, or the addresses mean nothing. A section hot in one image and
absent from another does no harm: the link places what it finds.

The order of the functions within the hot code alone moves the speed of a
hundred idle nodes by several percent, for the better or the worse: compare
a regenerated list with the old one (alternating runs at 100 and 400 idle
nodes on one core) before keeping it.
"""
import argparse
import bisect
import collections
import gzip
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

# How much of each profile's samples the list covers: the long tail of
# sections with a sample or two would only spread the hot ones apart.
COVER = 0.999

# Data sections up to this size (bytes) are placed before larger ones.
SMALL = 64

# Data sections touched less than this fraction as often as the hottest are
# left where they are.
RARE = 0.005

MMAP = re.compile(r"PERF_RECORD_MMAP2 \S+ \[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ (0x[0-9a-f]+|0) "
                  r"[0-9a-f]+:[0-9a-f]+ (\d+) \d+\]: r-xp /memfd:rpl-sim-image")


def input_sections(map_path, output):
    """(start, size, name) of each input section the map places in the
    output section named output or in its hot part (output.hot), by address."""
    with open(map_path) as f:
        lines = f.read().splitlines()
    found = []
    inside = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line and not line[0].isspace():
            inside = line.split()[0] in (output, output + ".hot")
            i += 1
            continue
        if inside:
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m and i + 1 < len(lines):
                nxt = lines[i + 1].split()
                if len(nxt) >= 3 and nxt[0].startswith("0x"):
                    found.append((int(nxt[0], 16), int(nxt[1], 16), m.group(1)))
                    i += 2
                    continue
            m = re.match(r"^ (\.\S+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+\S", line)
            if m:
                found.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1)))
        i += 1
    return sorted(s for s in found if s[1] > 0)


def section_at(sections, addr):
    lo, hi = 0, len(sections)
    while lo < hi:
        mid = (lo + hi) // 2
        if sections[mid][0] <= addr:
            lo = mid + 1
        else:
            hi = mid
    if lo == 0:
        return None
    start, size, name = sections[lo - 1]
    return name if addr < start + size else None


def text_delta(so_path):
    """p_vaddr - p_offset of the image's code segment."""
    with open(so_path, "rb") as f:
        for seg in ELFFile(f).iter_segments():
            if seg["p_type"] == "PT_LOAD" and seg["p_flags"] & 1:
                return seg["p_vaddr"] - seg["p_offset"]
    sys.exit(f"{so_path}: no code segment")


def perf_profile(data, image):
    """Samples per .text input section of image in the recording data."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip", "--show-mmap-events"],
                         capture_output=True, text=True, check=True).stdout
    maps = {}  # start -> (end, file offset, inode); later mappings replace earlier ones
    samples = []
    for line in out.splitlines():
        m = MMAP.search(line)
        if m:
            start, size, pgoff, inode = (int(m.group(1), 16), int(m.group(2), 16),
                                         int(m.group(3), 16), int(m.group(4)))
            maps[start] = (start + size, pgoff, inode)
            continue
        tok = line.strip()
        if tok and "PERF_RECORD" not in tok:
            try:
                samples.append(int(tok, 16))
            except ValueError:
                pass
    ranges = sorted((s, e, off, ino) for s, (e, off, ino) in maps.items())
    starts = [r[0] for r in ranges]
    by_inode = collections.defaultdict(list)
    for ip in samples:
        k = bisect.bisect_right(starts, ip) - 1
        if k >= 0 and ip < ranges[k][1]:
            s, _, off, ino = ranges[k]
            by_inode[ino].append(ip - s + off)
    if not by_inode:
        sys.exit(f"{data}: no samples in an image's code")
    offsets = max(by_inode.values(), key=len)
    sections = input_sections(image + ".map", ".text")
    delta = text_delta(image + ".so")
    counts = collections.Counter()
    for off in offsets:
        name = section_at(sections, off + delta)
        if name is not None and name != ".text":  # not a function's own section
            counts[name] += 1
    return counts


def data_profile(trace, image, base):
    """Accesses per data input section of image in a lackey trace (plain or
    gzip) of one copy loaded at base. The copies of all of a copy's writable
    data (its snapshot at load, its reset at boot) touch each byte alike:
    the accesses per byte that most sections have (the median) are taken
    off, so that what is left is what the firmware itself touches."""
    writable = []
    for out in (".data", ".bss"):
        writable += input_sections(image + ".map", out)
    # Constants: read-only data, and data made read-only once relocated
    # (tables of function pointers), which no copy of the whole touches.
    constants = input_sections(image + ".map", ".rodata") + input_sections(image + ".map", ".data.rel.ro")
    sections = sorted(writable + constants)
    lo = sections[0][0] if sections else 0
    hi = max((a + n for a, n, _ in sections), default=0)
    counts = collections.Counter()
    opener = gzip.open if trace.endswith(".gz") else open
    with opener(trace, "rt") as f:
        for line in f:
            if line[:1] != " ":
                continue  # an instruction fetch or the tool's own lines
            parts = line.split()
            if len(parts) != 2 or parts[0] not in ("L", "S", "M"):
                continue
            addr = int(parts[1].split(",")[0], 16) - base
            if lo <= addr < hi:
                name = section_at(sections, addr)
                if name is not None:
                    counts[name] += 1
    size = collections.Counter()
    for _, n, name in writable:
        size[name] += n
    ratios = sorted(counts[name] / n for name, n in size.items() if n >= 8)
    per_byte = ratios[len(ratios) // 2] if ratios else 0
    for name in list(counts):
        counts[name] -= int(per_byte * size[name])
        # Strings are read when text is printed, which a wake-up does not do.
        if counts[name] <= 0 or name in (".data", ".bss", ".rodata") or ".str" in name:
            del counts[name]
    return counts


def hottest(counts):
    total = sum(counts.values())
    picked = []
    seen = 0
    for name, n in counts.most_common():
        if seen >= COVER * total:
            break
        picked.append((name, n))
        seen += n
    return picked


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--perf", action="append", default=[], metavar="DATA:IMAGE",
                    help="a perf recording and the image (path without .so) that ran in it")
    ap.add_argument("--lackey", action="append", default=[], metavar="TRACE:IMAGE:BASE",
                    help="a lackey trace, the image and the hexadecimal load base of its copy")
    args = ap.parse_args()
    # The first profile's sections first, hottest first, then what each
    # later one adds: the first (the idle network) is the path every wake-up
    # of every node takes, and should span the fewest pages.
    order = []
    for item in args.perf:
        data, image = item.rsplit(":", 1)
        order += [name for name, _ in hottest(perf_profile(data, image))]
    # Data: the small sections first, so that the variables a wake-up
    # touches share a few cache lines; then the larger ones (buffers, of
    # which a wake-up touches a line or two).
    small, large = [], []
    for item in args.lackey:
        trace, image, base = item.rsplit(":", 2)
        sizes = collections.Counter()
        for out in (".data", ".bss", ".rodata", ".data.rel.ro"):
            for _, n, name in input_sections(image + ".map", out):
                sizes[name] += n
        picked = hottest(data_profile(trace, image, int(base, 16)))
        for name, n in picked:
            # What the firmware reads only while it boots is not worth a place.
            if n >= RARE * picked[0][1]:
                (small if sizes[name] <= SMALL else large).append(name)
    order += small + large
    print("# Input sections of simulator images placed first, hottest first.")
    print("# Made by scripts/hot-sections.py (it says how); do not edit by hand.")
    for name in dict.fromkeys(order):
        print(name)

if __name__ == "__main__":
    main()
