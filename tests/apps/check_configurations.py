#!/usr/bin/python3
"""Checks that the evaluation images of the four configurations differ in the
persistence code as their build options say: the restore and uid images of
each role define every function and variable of the state store, state clock
and restore, the uid images also those of the UID exchange, and no other
image defines any of them (their globally visible symbols, by name).
"""
import argparse
import subprocess
import sys

from elftools.elf.elffile import ELFFile

ROLES = ("source", "sink")
CONFIGS = ("uid", "restore", "baseline", "legacy")


def defined_names(path):
    """Base names (demangled, without parameters) of the defined global
    functions and variables of an image."""
    names = set()
    with open(path, "rb") as f:
        for sym in ELFFile(f).get_section_by_name(".symtab").iter_symbols():
            if (sym["st_shndx"] != "SHN_UNDEF" and sym["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
                    and sym["st_info"]["type"] in ("STT_FUNC", "STT_OBJECT") and sym.name):
                names.add(sym.name)
    names = sorted(names)
    plain = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    return {p.split("(", 1)[0] for p in plain}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="directory of the images")
    parser.add_argument("--suffix", default=".so", help="image file suffix")
    parser.add_argument("--restore", nargs="+", required=True,
                        help="names only the restore and uid images define")
    parser.add_argument("--uid", nargs="+", required=True, help="names only the uid images define")
    args = parser.parse_args()

    expected = {"uid": set(args.restore) | set(args.uid), "restore": set(args.restore),
                "baseline": set(), "legacy": set()}
    every = set(args.restore) | set(args.uid)
    faults = []
    for role in ROLES:
        for cfg in CONFIGS:
            image = f"rpl-eval-{role}-{cfg}"
            names = defined_names(f"{args.images}/{image}{args.suffix}")
            missing = sorted(expected[cfg] - names)
            extra = sorted((names & every) - expected[cfg])
            if missing:
                faults.append(f"{image} lacks {', '.join(missing)}")
            if extra:
                faults.append(f"{image} holds {', '.join(extra)}, which its configuration must not")
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"the {len(ROLES) * len(CONFIGS)} evaluation images hold the persistence code of their configuration only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
