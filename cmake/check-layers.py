#!/usr/bin/python3
"""Checks that every layer calls only the layers it declares it uses.

Reads the layer list written at configure time (layers.txt: one line per
layer, "<name> <library> [<layer used>...]" with the whole closure of uses)
and the names of the interfaces called up the stack (driver tables, routing
hooks, the application's process list), which any layer may name. A symbol a
layer needs that another layer outside its uses defines is a fault; symbols
no layer defines (the C and C++ libraries, the board) are not this check's
business.
"""
import argparse
import subprocess
import sys


def symbols(library, *flags):
    out = subprocess.run(["nm", "-C", *flags, library], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        # "<address> <type> <name>", or "<spaces>U <name>" for undefined ones.
        parts = line.split(None, 2) if not line.startswith(" ") else ["", *line.split(None, 1)]
        if len(parts) == 3:
            names.add(parts[2])
    return names


def base_name(symbol):
    return symbol.split("(", 1)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", required=True)
    parser.add_argument("--upward", nargs="*", default=[],
                        help="interfaces any layer may call up the stack")
    args = parser.parse_args()

    layers = {}
    for line in open(args.layers).read().splitlines():
        name, library, *uses = line.split()
        layers[name] = (library, uses)
    defined = {n: symbols(lib, "--defined-only", "-g") for n, (lib, _) in layers.items()}
    upward = set(args.upward)

    faults = []
    for name, (library, uses) in layers.items():
        needed = symbols(library, "-u") - defined[name]
        for sym in sorted(needed):
            if base_name(sym) in upward:
                continue
            owners = [m for m in layers if m != name and sym in defined[m]]
            if owners and not any(m in uses for m in owners):
                faults.append(f"{name} calls {sym} of {', '.join(owners)}, "
                              f"which it does not declare it uses")
    for f in faults:
        print(f)
    if not faults:
        print(f"{len(layers)} layers call only the layers they declare")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
