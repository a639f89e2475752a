#!/usr/bin/python3
"""Checks what a firmware image is made of, from its manifest and linker map.

- No firmware input defines a weak symbol outside a COMDAT group (inline
  functions and templates are COMDAT): a weak stand-in would quietly lose to,
  or stand in for, the real definition.
- No symbol is defined by two inputs (archives count whole, as images link them).
- With --runs-rpl: the image links the rpl layer, and every routing hook is
  defined by one of that layer's objects.
"""
import argparse
import io
import os
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection


def read_manifest(path):
    items = {}
    libraries = {}
    with open(path) as f:
        for line in f.read().splitlines()[1:]:
            key, _, value = line.partition(": ")
            if key == "library":
                name, _, file = value.partition(" ")
                libraries[name] = file
            else:
                items[key] = value
    return items, libraries


def looks_like_file(token):
    """An input the linker names: an object (.o, or .obj in the cross build),
    an archive or a member of one, a shared library."""
    return re.search(r"\.(o|obj|a|so)\)?$", token) is not None or "/" in token


def map_inputs(map_path, build_dir):
    """The input files the linker loaded, and the cross-reference table
    (symbol -> defining input, as the map names it)."""
    inputs = []
    definer = {}
    with open(map_path) as f:
        lines = f.read().splitlines()
    for line in lines:
        if line.startswith("LOAD "):
            inputs.append(line[5:].strip())
    try:
        start = lines.index("Cross Reference Table")
    except ValueError:
        sys.exit(f"{map_path}: no cross-reference table (link with --cref)")
    i = start + 3  # the title, a blank line, the column heads
    while i < len(lines):
        line = lines[i]
        if line and not line[0].isspace():
            # Symbol names fill the first 50 columns and the defining file
            # follows; a longer name is followed by one space and the file, or
            # (the longest) stands alone with the file on the next line.
            # Demangled names hold spaces, file names do not.
            head, _, last = line.rstrip().rpartition(" ")
            if head.strip() and looks_like_file(last):
                name, file = head.rstrip(), last
            else:
                name = line.strip()
                i += 1
                file = lines[i].strip() if i < len(lines) else ""
            definer[name] = file
        i += 1
    ours = []
    for path in inputs:
        # Relative paths are from the build directory, where the linker runs.
        full = path if os.path.isabs(path) else os.path.join(build_dir, path)
        full = os.path.normpath(full)
        # Not every input is a file: the ARM linker lists its own "linker stubs".
        if not os.path.isfile(full):
            continue
        if os.path.realpath(full).startswith(os.path.realpath(build_dir) + os.sep):
            ours.append(full)
    return ours, definer


def objects_of(path):
    """(name, bytes) of every object in an archive, or the object itself."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return [(path, data)]
    members = []
    names = b""
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode().strip()
        size = int(header[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        if name == "//":
            names = body
        elif name not in ("/", "/SYM64/"):
            if name.startswith("/") and name[1:].isdigit():
                offset = int(name[1:])
                name = names[offset:names.index(b"/\n", offset)].decode()
            members.append((f"{path}({name.rstrip('/')})", body))
        pos += 60 + size + (size & 1)
    return members


def definitions(obj_name, data):
    """(symbol, binding, in_group) for every symbol the object defines."""
    elf = ELFFile(io.BytesIO(data))
    grouped = set()
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_GROUP":
            raw = section.data()
            for k in range(4, len(raw), 4):
                grouped.add(int.from_bytes(raw[k:k + 4], "little"))
    out = []
    for section in elf.iter_sections():
        if not isinstance(section, SymbolTableSection):
            continue
        for sym in section.iter_symbols():
            shndx = sym["st_shndx"]
            bind = sym["st_info"]["bind"]
            if shndx == "SHN_UNDEF" or bind not in ("STB_GLOBAL", "STB_WEAK") or not sym.name:
                continue
            in_group = isinstance(shndx, int) and shndx in grouped
            out.append((sym.name, bind, in_group))
    return out


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs-rpl", action="store_true")
    parser.add_argument("--routing-hooks", nargs="*", default=[],
                        help="functions an RPL image must get from the rpl layer")
    args = parser.parse_args()

    items, libraries = read_manifest(args.manifest)
    inputs, definer = map_inputs(items["map"], args.build_dir)
    faults = []

    defined_by = {}
    weak = []
    for path in inputs:
        for obj, data in objects_of(path):
            for name, bind, in_group in definitions(obj, data):
                if in_group:
                    continue
                if bind == "STB_WEAK":
                    weak.append((name, obj))
                defined_by.setdefault(name, []).append(obj)
    names = demangle(sorted({n for n, _ in weak} | set(defined_by)))
    for name, obj in weak:
        faults.append(f"weak definition of {names[name]} in {obj}")
    for name, objs in sorted(defined_by.items()):
        if len(objs) > 1:
            faults.append(f"{names[name]} defined {len(objs)} times: {', '.join(objs)}")

    if args.runs_rpl:
        rpl_libs = [f for n, f in libraries.items() if n.startswith("fw_rpl_")]
        if not rpl_libs:
            faults.append("the image runs RPL but does not link the rpl layer")
        else:
            archive = os.path.basename(rpl_libs[0])
            for hook in args.routing_hooks:
                found = [f for n, f in definer.items() if n.startswith(hook + "(")]
                if not found:
                    faults.append(f"{hook} is not defined in the image")
                elif not os.path.basename(found[0]).startswith(archive + "("):
                    faults.append(f"{hook} comes from {found[0]}, not from {archive}")

    summary = open(args.manifest).readline().strip()
    if faults:
        print(f"{summary}\n" + "\n".join(f"  {f}" for f in faults))
        return 1
    print(f"{summary}\n  {len(inputs)} inputs, every symbol defined once, no weak stand-ins"
          + (", routing hooks from the rpl layer" if args.runs_rpl else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
