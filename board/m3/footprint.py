#!/usr/bin/python3
"""Footprint of the M3 images: flash and RAM per image, layer and module, and
the worst-case stack depth from the compiler's stack-usage data over the call
graph. Fails when an image does not fit the part.

Sizes come from each image's ELF and linker map. The stack is the deepest
path through the call graph of the linked image, in thread mode and in every
interrupt handler, with the frame size of each function from the compiler's
-fcallgraph-info=su output (for library code without it, from the function's
prologue). Calls through pointers are resolved by type: a call through a
pointer of some parameter types may reach every function of those parameter
types whose address the image takes (from the compiler's -fdump-tree-optimized
output and the image's data). Handlers the board calls from its interrupts are
the functions the firmware registers with the board call that installs them.
Recursion (a function reached again on its own path) is counted once and
reported. Interrupts nest by priority level: the worst case is thread mode
plus the deepest handler of each level, plus an exception frame per level.
"""
import argparse
import bisect
import glob
import io
import multiprocessing
import os
import re
import subprocess
import sys
from collections import defaultdict

from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

FLASH_BASE, FLASH_SIZE = 0x08000000, 256 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 64 * 1024
AIM_FLASH, AIM_RAM = 48 * 1024, 14 * 1024
STACK_MARGIN = 1024          # kept free above the worst case
EXCEPTION_FRAME = 32 + 4     # eight stacked words, and the alignment word

# Priority level of each interrupt handler as the firmware sets them: the
# console's receive line at 0, the soft timer (the real-time timer) at 255,
# every other line at the board's default 0x80. Faults come above all.
HANDLER_LEVEL = {"USART1_IRQHandler": 0x00, "TIM3_IRQHandler": 0xF0, "Fault_Handler": -1}
DEFAULT_LEVEL = 0x80

KIB = 1024.0


def kib(n):
    return f"{n / KIB:6.1f} KiB"


# ---------------------------------------------------------------- types

BASE_TYPES = {
    "char": "c8", "signed char": "i8", "unsigned char": "u8",
    "short": "i16", "short int": "i16", "signed short": "i16", "signed short int": "i16",
    "unsigned short": "u16", "short unsigned int": "u16", "unsigned short int": "u16",
    "int": "i32", "signed": "i32", "signed int": "i32", "unsigned": "u32", "unsigned int": "u32",
    "long": "l32", "long int": "l32", "signed long": "l32", "unsigned long": "ul32",
    "long unsigned int": "ul32", "unsigned long int": "ul32",
    "long long": "i64", "long long int": "i64", "unsigned long long": "u64",
    "long long unsigned int": "u64", "unsigned long long int": "u64",
    "bool": "b", "_Bool": "b", "float": "f32", "double": "f64", "void": "v",
    "decltype(nullptr)": "P", "std::nullptr_t": "P",
}
QUALIFIERS = re.compile(r"\b(const|volatile|struct|union|enum|class|typename)\b")


def split_top(text, sep=","):
    """Splits at separators outside brackets."""
    out, depth, cur = [], 0, []
    for ch in text:
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        if ch == sep and depth == 0:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        out.append("".join(cur))
    return out


class Types:
    """Canonical parameter types, typedefs resolved through the debug information."""

    def __init__(self, typedefs):
        self.typedefs = typedefs

    def canon(self, t, depth=0):
        t = QUALIFIERS.sub("", t).strip()
        t = re.sub(r"\s+", " ", t)
        if not t or t == "...":
            return t
        if t.endswith("*") or t.endswith("&") or "(*" in t or "[" in t:
            return "P"
        if t in BASE_TYPES:
            return BASE_TYPES[t]
        name = t.split("::")[-1].strip()
        if depth < 8 and name in self.typedefs:
            return self.canon(self.typedefs[name], depth + 1)
        return name

    def structure(self, text, deref, depth=0):
        """The structure named by a declared type (through one pointer if
        deref), or None."""
        t = QUALIFIERS.sub("", text).strip()
        t = re.sub(r"\s+", " ", t)
        t = re.sub(r"(\[[^\]]*\])+$", "", t).strip()
        if deref:
            if not t.endswith("*"):
                return None
            t = t[:-1].strip()
        if t.endswith("*") or "(" in t or not t:
            return None
        name = t.split("::")[-1].strip()
        if depth < 8 and name in self.typedefs and self.typedefs[name] != name:
            target = self.typedefs[name]
            if target.endswith("*"):
                return None
            return self.structure(target, False, depth + 1)
        return name

    def params(self, text):
        parts = [self.canon(p) for p in split_top(text)]
        return tuple(p for p in parts if p not in ("", "v"))


def strip_type(die, depth=0):
    """The type under typedefs and qualifiers."""
    while die is not None and depth < 12 and die.tag in (
            "DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_restrict_type"):
        die = referenced(die)
        depth += 1
    return die


def referenced(die):
    if die is None or "DW_AT_type" not in die.attributes:
        return None
    return die.get_DIE_from_attribute("DW_AT_type")


def die_name(die):
    if die is None:
        return None
    if "DW_AT_name" in die.attributes:
        return die.attributes["DW_AT_name"].value.decode()
    for link in ("DW_AT_specification", "DW_AT_abstract_origin"):
        if link in die.attributes:
            return die_name(die.get_DIE_from_attribute(link))
    return None


def describe(die, depth=0):
    """A type as text the canonical form understands."""
    if die is None or depth > 10:
        return "void"
    if die.tag in ("DW_TAG_pointer_type", "DW_TAG_reference_type", "DW_TAG_rvalue_reference_type",
                   "DW_TAG_array_type", "DW_TAG_subroutine_type", "DW_TAG_ptr_to_member_type"):
        return "void *"
    if die.tag in ("DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_typedef",
                   "DW_TAG_restrict_type"):
        return describe(referenced(die), depth + 1)
    return die_name(die) or ""


def member_offset(die):
    attr = die.attributes.get("DW_AT_data_member_location")
    if attr is None:
        return 0
    return attr.value if isinstance(attr.value, int) else None


def element_count(array):
    for sub in array.iter_children():
        if sub.tag == "DW_TAG_subrange_type":
            if "DW_AT_count" in sub.attributes:
                return sub.attributes["DW_AT_count"].value
            if "DW_AT_upper_bound" in sub.attributes:
                return sub.attributes["DW_AT_upper_bound"].value + 1
    return 0


def type_size(die):
    die = strip_type(die)
    if die is None:
        return 0
    if "DW_AT_byte_size" in die.attributes:
        return die.attributes["DW_AT_byte_size"].value
    if die.tag == "DW_TAG_array_type":
        return element_count(die) * type_size(referenced(die))
    return 0


def pointer_slots(die, base, depth=0, owner=None):
    """(offset, structure name, member name) of every pointer-sized slot a
    variable's type holds: members of structures, elements of arrays, the
    variable itself (no structure, no member)."""
    die = strip_type(die)
    if die is None or depth > 6:
        return
    if die.tag == "DW_TAG_pointer_type":
        yield base, None, None
    elif die.tag in ("DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"):
        name = die_name(die)
        for m in die.iter_children():
            if m.tag != "DW_TAG_member" or member_offset(m) is None:
                continue
            inner = strip_type(referenced(m))
            if inner is not None and inner.tag == "DW_TAG_pointer_type":
                yield base + member_offset(m), name, die_name(m)
            else:
                yield from pointer_slots(referenced(m), base + member_offset(m), depth + 1)
    elif die.tag == "DW_TAG_array_type":
        element = referenced(die)
        size = type_size(element)
        for i in range(min(element_count(die), 256)):
            yield from pointer_slots(element, base + i * size, depth + 1)


def structure_of(die):
    """The name of the structure a variable is, or is an array of."""
    die = strip_type(die)
    while die is not None and die.tag == "DW_TAG_array_type":
        die = strip_type(referenced(die))
    if die is not None and die.tag in ("DW_TAG_structure_type", "DW_TAG_class_type",
                                       "DW_TAG_union_type"):
        return die_name(die)
    return None


def read_dwarf(elf):
    """Typedefs (name -> type text), the global variables with a location
    (name -> (address, type DIE)) and the members of structures (name ->
    offset -> member name)."""
    typedefs, variables, members = {}, {}, {}
    if not elf.has_dwarf_info():
        return typedefs, variables, members
    def walk(cu, die, depth=0):
        # Types and variables at file and namespace scope, and the members of
        # structures; function bodies are skipped (their DIEs are most of the
        # information, and locals do not matter here).
        for child in cu.iter_DIE_children(die):
            yield child
            if depth < 8 and child.has_children and child.tag in (
                    "DW_TAG_namespace", "DW_TAG_structure_type", "DW_TAG_class_type",
                    "DW_TAG_union_type"):
                yield from walk(cu, child, depth + 1)

    for cu in elf.get_dwarf_info().iter_CUs():
        for die in walk(cu, cu.get_top_DIE()):
            if die.tag in ("DW_TAG_structure_type", "DW_TAG_class_type") and \
                    "DW_AT_name" in die.attributes and die.has_children:
                layout = members.setdefault(die.attributes["DW_AT_name"].value.decode(), {})
                for m in die.iter_children():
                    if m.tag == "DW_TAG_member" and member_offset(m) is not None and die_name(m):
                        layout.setdefault(member_offset(m), die_name(m))
            elif die.tag == "DW_TAG_typedef" and "DW_AT_name" in die.attributes:
                name = die.attributes["DW_AT_name"].value.decode()
                if name not in typedefs:
                    text = describe(referenced(die))
                    if text and text != name:
                        typedefs[name] = text
            elif die.tag == "DW_TAG_variable" and "DW_AT_location" in die.attributes:
                loc = die.attributes["DW_AT_location"]
                if loc.form != "DW_FORM_exprloc" or len(loc.value) != 5 or loc.value[0] != 0x03:
                    continue
                addr = int.from_bytes(bytes(loc.value[1:5]), "little")
                name = die_name(die)
                decl = die
                if "DW_AT_type" not in die.attributes and "DW_AT_specification" in die.attributes:
                    decl = die.get_DIE_from_attribute("DW_AT_specification")
                if name:
                    variables.setdefault(name, (addr, referenced(decl)))
    return typedefs, variables, members


# ---------------------------------------------------------------- the image

class Function:
    def __init__(self, name, addr, size, source):
        self.name = name          # mangled
        self.addr = addr
        self.size = size
        self.source = source      # source file for local symbols, else None
        self.frame = None
        self.frame_note = ""
        self.calls = set()        # addresses of direct callees
        self.indirect_sites = 0
        self.targets = set()      # addresses reached through pointers
        self.target_notes = []

    def short(self):
        return short_name(self.name)


_demangled = {}


def demangle_all(names):
    todo = [n for n in names if n not in _demangled]
    if todo:
        out = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(todo),
                             capture_output=True, text=True, check=True).stdout.splitlines()
        _demangled.update(zip(todo, out))


def demangled(name):
    return _demangled.get(name, name)


def short_name(mangled):
    d = demangled(mangled).replace("(anonymous namespace)", "{anonymous}")
    d = re.sub(r" \[clone [^\]]*\]$", "", d)
    i = d.find("(")
    base = d[:i] if i > 0 else d
    return base.split("::")[-1].strip()


def param_text(mangled):
    """The parameter list of a demangled C++ name, or None for a C name."""
    d = demangled(mangled)
    if d == mangled or not d.endswith(")"):
        return None
    depth = 0
    for i in range(len(d) - 1, -1, -1):
        if d[i] == ")":
            depth += 1
        elif d[i] == "(":
            depth -= 1
            if depth == 0:
                return d[i + 1:-1]
    return None


def read_functions(elf):
    funcs = {}
    for section in elf.iter_sections():
        if not isinstance(section, SymbolTableSection):
            continue
        current_file = None
        for sym in section.iter_symbols():
            kind = sym["st_info"]["type"]
            if kind == "STT_FILE":
                current_file = sym.name
                continue
            if kind != "STT_FUNC" or sym["st_shndx"] == "SHN_UNDEF":
                continue
            addr = sym["st_value"] & ~1
            local = sym["st_info"]["bind"] == "STB_LOCAL"
            if addr not in funcs or not local:
                funcs[addr] = Function(sym.name, addr, sym["st_size"], current_file if local else None)
    return funcs


def words_of(elf, names):
    """(address, value) of every aligned word in the named sections."""
    for section in elf.iter_sections():
        if section.name not in names or section["sh_type"] == "SHT_NOBITS":
            continue
        data = section.data()
        base = section["sh_addr"]
        for off in range(0, len(data) - 3, 4):
            yield base + off, int.from_bytes(data[off:off + 4], "little")


BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(b[a-z]*(?:\.[nw])?)\s+([0-9a-f]+) <([^>]+)>")
INDIRECT = re.compile(r"^\s*[0-9a-f]+:\s+(?:blx\s+r\d+|bx\s+(?:r\d+|ip)|mov\s+pc,)")
FUNC_HEAD = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
PUSH = re.compile(r"^\s*[0-9a-f]+:\s+(?:push(?:\.w)?|stmdb(?:\.w)?\s+sp!,)\s*\{([^}]*)\}")
SUBSP = re.compile(r"^\s*[0-9a-f]+:\s+sub(?:\.w|w)?\s+sp,\s*(?:sp,\s*)?#(\d+)")


def disassemble(path, funcs):
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", path],
                         capture_output=True, text=True, check=True).stdout
    current = None
    prologue = 0
    for line in out.splitlines():
        m = FUNC_HEAD.match(line)
        if m:
            current = funcs.get(int(m.group(1), 16))
            prologue = 0
            if current is not None:
                current.code_frame = 0
            continue
        if current is None:
            continue
        prologue += 1
        if prologue <= 8:
            m = PUSH.match(line)
            if m:
                current.code_frame += 4 * len([r for r in m.group(1).split(",") if r.strip()])
            m = SUBSP.match(line)
            if m:
                current.code_frame += int(m.group(1))
        m = BRANCH.match(line)
        if m:
            target = int(m.group(3), 16)
            if "+" not in m.group(4) and target in funcs and target != current.addr:
                current.calls.add(target)
            continue
        if INDIRECT.match(line):
            current.indirect_sites += 1


# ---------------------------------------------------------------- compiler output

CI_NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
CI_BYTES = re.compile(r"(\d+) bytes \(([^)]*)\)")


def read_callgraph_info(build_dir):
    """(source, mangled) -> (bytes, qualifier) from every .ci file."""
    frames = {}
    for path in glob.glob(os.path.join(build_dir, "**", "*.ci"), recursive=True):
        with open(path, errors="replace") as f:
            for line in f:
                m = CI_NODE.match(line)
                if not m:
                    continue
                title, label = m.groups()
                b = CI_BYTES.search(label)
                if not b:
                    continue
                source, _, name = title.rpartition(":")
                frames[(source, name)] = (int(b.group(1)), b.group(2))
                frames.setdefault(("", name), (int(b.group(1)), b.group(2)))
    return frames


FN_BLOCK = re.compile(r"^;; Function (.*?) \(([^,\s]+)(?:,|\))", re.M)
FP_NAME = re.compile(r"\(\*(?:<T[0-9a-f]+>|[\w:]+)\) \(")
SSA = re.compile(r"^([A-Za-z_][\w.$]*?)_(\d+)(\(D\))?$")
STATEMENT = re.compile(r"^\s*(?:\[[^\]]*\]\s*)*(.*?);(?:\s*\[[^\]]*\])*\s*$")


def balanced(text, start):
    """The index of the parenthesis closing the one at start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def fp_declarations(text):
    """Names declared with a function-pointer type -> (return type text,
    parameter text) of the pointer."""
    out = {}
    for m in FP_NAME.finditer(text):
        k = m.end() - 1
        e = balanced(text, k)
        n = re.match(r"\s*([A-Za-z_][\w.$]*)", text[e + 1:])
        if n:
            start = max(text.rfind("\n", 0, m.start()), text.rfind(",", 0, m.start()),
                        text.rfind("(", 0, m.start())) + 1
            out[n.group(1)] = (text[start:m.start()].strip(), text[k + 1:e])
    return out


def header_params(header):
    """(type, name) of the parameters of a function header, in order."""
    i = header.find(" (")
    while i >= 0 and header[i + 2:i + 3] == "*":
        i = header.find(" (", i + 1)
    if i < 0:
        return []
    e = balanced(header, i + 1)
    out = []
    for p in split_top(header[i + 2:e]):
        p = p.strip()
        m = re.search(r"([A-Za-z_][\w.$]*)\s*$", p)
        if m and p not in ("void", "..."):
            out.append((p[:m.start()].strip(), m.group(1)))
        else:
            out.append((p, None))
    return out


DECL = re.compile(r"^  (\S.*?)\s([A-Za-z_][\w.$]*);$")


def source_name(name):
    """The bare name of a function or variable as a dump writes it."""
    return name.split("::")[-1].lstrip("*&").strip()


class Dumps:
    """What the compiler's optimised-tree dumps say about calls through
    pointers: where each called pointer comes from, which functions are
    stored where, and which arguments each function is called with."""

    def __init__(self, build_dir):
        # key -> (source name, parameter names, definitions, calls through
        # pointers, declared types)
        self.functions = {}
        self.by_source = defaultdict(list)  # source name -> function keys
        self.by_mangled = defaultdict(list)  # mangled name -> function keys
        self.returns = {}                    # key -> return type text
        self.calls_to = defaultdict(list)   # callee source name -> (caller mangled, args)
        self.stores_var = defaultdict(list)    # variable -> (value, function mangled)
        # field -> (value, function, the structure expression, through a pointer)
        self.stores_field = defaultdict(list)
        for path in glob.glob(os.path.join(build_dir, "**", "*.optimized"), recursive=True):
            # <source>.<suffix>.<pass>.optimized, named after the object file
            unit = re.sub(r"\.[^.]+\.\d+t\.optimized$", "", os.path.basename(path))
            with open(path, errors="replace") as f:
                self.read(unit, f.read())

    def read(self, unit, text):
        """Functions are known by (source file, mangled name): functions local
        to two files may have the same mangled name."""
        blocks = list(FN_BLOCK.finditer(text))
        for n, b in enumerate(blocks):
            body = text[b.end():blocks[n + 1].start() if n + 1 < len(blocks) else len(text)]
            mangled = (unit, b.group(2))
            src = source_name(b.group(1))
            lines = body.splitlines()
            # The rest of the ";; Function" line, then the header.
            header = next((l for l in lines[1:] if l and not l.startswith(("Removing", ";;"))), "")
            typed_params = header_params(header)
            at = header.find(b.group(1) + " (")
            self.returns[mangled] = header[:at].strip() if at > 0 else None
            params = [name for _, name in typed_params]
            decls = {name: t for t, name in typed_params if name}
            in_decls = False
            for line in lines[1:]:
                if line == "{":
                    in_decls = True
                elif line.startswith("  <bb") or line == "}":
                    break
                elif in_decls:
                    m = DECL.match(line)
                    if m:
                        decls[m.group(2)] = m.group(1)
            fps = fp_declarations(body)
            defs = defaultdict(list)
            indirect = []
            for line in lines[1:]:
                m = STATEMENT.match(line)
                if not m:
                    continue
                stmt = m.group(1).strip()
                lhs, eq, rhs = stmt.partition(" = ")
                if not eq:
                    lhs, eq, rhs = stmt.partition(" ={v} ")
                call = re.match(r"^([A-Za-z_{}][\w.$:{}<>~]*(?:\(D\))?) \((.*)\)$", rhs if eq else stmt)
                if call:
                    callee, args = call.groups()
                    base = SSA.match(callee)
                    name = callee if callee in fps else (base.group(1) if base else None)
                    if callee in fps or (name in fps):
                        indirect.append((callee, fps.get(callee, fps.get(name))))
                    else:
                        self.calls_to[source_name(callee)].append((mangled, split_top(args)))
                    continue
                if not eq:
                    continue
                lhs = lhs.strip()
                if rhs.startswith("PHI <"):
                    for arg in split_top(rhs[5:-1]):
                        defs[lhs].append(re.sub(r"\(\d+\)$", "", arg.strip()))
                    continue
                defs[lhs].append(rhs.strip())
                field = re.search(r"(\.|->)([A-Za-z_]\w*)$", lhs)
                if field:
                    self.stores_field[field.group(2)].append(
                        (rhs.strip(), mangled, lhs[:field.start()], field.group(1) == "->"))
                elif re.match(r"^[A-Za-z_][\w:]*$", lhs) and not SSA.match(lhs):
                    self.stores_var[source_name(lhs)].append((rhs.strip(), mangled))
            self.functions[mangled] = (src, params, defs, indirect, decls)
            self.by_source[src].append(mangled)
            self.by_mangled[mangled[1]].append(mangled)

    def key(self, source, mangled):
        """The key of a function of the image: its own file's for a local one."""
        if source is not None and (source, mangled) in self.functions:
            return (source, mangled)
        for k in self.by_mangled.get(mangled, []):
            return k
        return None

    def indirect_calls(self, key):
        f = self.functions.get(key)
        return f[3] if f else None


class Resolver:
    """The functions a called pointer may hold, followed through the dumps."""

    def __init__(self, image, dumps):
        self.img = image
        self.dumps = dumps
        self.memo = {}

    def value(self, expr, fn, depth=0):
        """Function addresses expr may hold in function fn, or None if unknown."""
        key = (expr, fn)
        if key in self.memo:
            return self.memo[key]
        self.memo[key] = None  # a cycle: unknown for now
        result = self.compute(expr.strip(), fn, depth)
        self.memo[key] = result
        return result

    def compute(self, expr, fn, depth):
        if depth > 12:
            return None
        img, d = self.img, self.dumps
        expr = re.sub(r"^\((?:[^()]|\([^()]*\))*\)\s*", "", expr)  # a cast
        if expr in ("0B", "0", "0u"):
            return set()
        bare = expr.lstrip("&")
        if bare in img.by_source_name:
            return set(img.by_source_name[bare])
        info = d.functions.get(fn)
        if info is None:
            return None
        src, params, defs = info[0], info[1], info[2]
        m = SSA.match(expr)
        if m and m.group(3):  # a parameter on entry: what callers pass
            if m.group(1) not in params:
                return None
            return self.from_callers(fn, params.index(m.group(1)), depth)
        if expr in defs:
            return self.union((v, fn) for v in defs[expr])
        field = re.search(r"(\.|->)([A-Za-z_]\w*)$", expr)
        if field:
            struct = self.structure(expr[:field.start()], field.group(1) == "->", fn)
            return self.field_values(struct, field.group(2), expr[:field.start()], depth)
        mem = re.match(r"^MEM\b.*\[\((?:const )?(?:struct|class|union) ([\w:]+) &\)[^\]+]*"
                       r"(?:\+ (\d+)B?)?\]$", expr)
        if mem:
            struct = img.types.structure(mem.group(1), False)
            member = img.members.get(struct, {}).get(int(mem.group(2) or 0))
            if member is None:
                return None
            return self.field_values(struct, member, None, depth)
        if re.match(r"^[A-Za-z_][\w:]*$", expr):
            var = source_name(expr)
            found = set(img.static_vars.get(var, set()))
            stored = self.union(d.stores_var.get(var, []), depth)
            return None if stored is None else found | stored
        return None

    def field_values(self, struct, name, owner, depth):
        """What member name of a structure may hold: the initial contents of
        the variables of that structure (or of that one variable), and every
        store into that member of that structure (or of one not known)."""
        img = self.img
        var = source_name(owner) if owner is not None else None
        if var in img.static_fields and not SSA.match(var):
            found = set(img.static_fields[var].get(name, set()))
        elif struct is not None:
            found = set(img.static_by_struct.get((struct, name), set()))
        else:
            found = set(img.static_field_any.get(name, set()))
        stores = [(value, fn) for value, fn, base, arrow in self.dumps.stores_field.get(name, [])
                  if struct is None or self.structure(base, arrow, fn) in (None, struct)]
        stored = self.union(stores, depth)
        return None if stored is None else found | stored

    def structure(self, base, arrow, fn):
        """The structure a member access applies to, or None if unknown."""
        base = base.strip()
        mem = re.match(r"^MEM\b.*\[\((?:const )?(?:struct|class|union) ([\w:]+) [&*]\)", base)
        if mem:
            return self.img.types.structure(mem.group(1), False)
        deref = arrow
        if base.startswith("*"):
            base, deref = base[1:], True
        base = re.sub(r"(\[[^\]]*\])+$", "", base)
        info = self.dumps.functions.get(fn)
        decls = info[4] if info else {}
        m = SSA.match(base)
        names = [base] + ([m.group(1)] if m else [])
        for n in names:
            if n in decls:
                return self.img.types.structure(decls[n], deref)
        var = source_name(base)
        if var in self.img.var_struct:
            return self.img.var_struct[var]
        return None

    def union(self, pairs, depth=0):
        out = set()
        for v, fn in pairs:
            r = self.value(v, fn, depth + 1)
            if r is None:
                return None
            out |= r
        return out

    def from_callers(self, fn, index, depth):
        src = self.dumps.functions[fn][0]
        callers = self.dumps.calls_to.get(src, [])
        if not callers:
            return None
        out = set()
        for caller, args in callers:
            if index >= len(args):
                return None
            r = self.value(args[index], caller, depth + 1)
            if r is None:
                return None
            out |= r
        return out


# ---------------------------------------------------------------- the analysis

class Image:
    def __init__(self, path, map_path, frames, dumps):
        self.path = path
        self.name = os.path.basename(path).removesuffix(".elf")
        self.map_path = map_path
        with open(path, "rb") as f:
            self.elf = ELFFile(io.BytesIO(f.read()))
        self.sections = {s.name: s for s in self.elf.iter_sections()}
        self.funcs = read_functions(self.elf)
        demangle_all([f.name for f in self.funcs.values()])
        typedefs, variables, self.members = read_dwarf(self.elf)
        self.types = Types(typedefs)
        self.vectors = [v for _, v in words_of(self.elf, {".isr_vector"})]
        self.address_taken = self.find_address_taken()
        self.find_static_pointers(variables)
        self.by_source_name = defaultdict(set)
        for f in self.funcs.values():
            self.by_source_name[f.short()].add(f.addr)
        disassemble(path, self.funcs)
        self.assign_frames(frames)
        self.resolve_indirect(dumps)

    def read_word(self, addr):
        for s in self.sections.values():
            if s["sh_type"] != "SHT_PROGBITS" or not s["sh_flags"] & 2:  # SHF_ALLOC
                continue
            off = addr - s["sh_addr"]
            if 0 <= off <= s["sh_size"] - 4:
                return int.from_bytes(s.data()[off:off + 4], "little")
        return None

    def find_static_pointers(self, variables):
        """Functions held by global variables in their initial contents: per
        variable, per variable and member, per structure and member, and per
        member name over all structures."""
        entries = {a | 1: a for a in self.funcs}
        self.static_vars = defaultdict(set)
        self.static_fields = defaultdict(lambda: defaultdict(set))
        self.static_by_struct = defaultdict(set)
        self.static_field_any = defaultdict(set)
        self.var_struct = {}
        for name, (addr, type_die) in variables.items():
            struct = structure_of(type_die)
            if struct is not None:
                self.var_struct[name] = struct
            for off, owner, member in pointer_slots(type_die, 0):
                value = self.read_word(addr + off)
                if value not in entries:
                    continue
                fn = entries[value]
                if member is None:
                    self.static_vars[name].add(fn)
                else:
                    self.static_fields[name][member].add(fn)
                    self.static_by_struct[(owner, member)].add(fn)
                    self.static_field_any[member].add(fn)

    def section_size(self, name):
        s = self.sections.get(name)
        return s["sh_size"] if s is not None else 0

    def find_address_taken(self):
        entries = {a | 1: a for a in self.funcs}
        taken = set()
        for _, value in words_of(self.elf, {".text", ".data", ".rodata", ".init_array"}):
            if value in entries:
                taken.add(entries[value])
        return taken

    def assign_frames(self, frames):
        for f in self.funcs.values():
            hit = None
            if f.source is not None:
                hit = frames.get((f.source, f.name))
            if hit is None:
                hit = frames.get(("", f.name))
            if hit is not None:
                f.frame = hit[0]
                if "dynamic" in hit[1] and "bounded" not in hit[1]:
                    f.frame_note = "unbounded"
                elif "dynamic" in hit[1]:
                    f.frame_note = "bounded"
            else:
                f.frame = getattr(f, "code_frame", 0)
                f.frame_note = "from its code"

    def resolve_indirect(self, dumps):
        # Address-taken functions by their parameter types, and their return
        # types where the dumps tell them.
        by_params = defaultdict(set)
        untyped = set()
        returns = {}
        for a in self.address_taken:
            f = self.funcs[a]
            text = param_text(f.name)
            if text is None:
                untyped.add(a)
            else:
                by_params[self.types.params(text)].add(a)
            ret = dumps.returns.get(dumps.key(f.source, f.name))
            if ret is not None:
                returns[a] = self.types.canon(ret)
        resolver = Resolver(self, dumps)
        constructors = {v & ~1 for _, v in words_of(self.elf, {".init_array", ".preinit_array"})}
        for f in self.funcs.values():
            if f.indirect_sites == 0:
                continue
            if f.name == "Reset_Handler":
                # It calls only the constructors of the initialisation arrays.
                f.targets |= constructors & set(self.funcs)
                continue
            key = dumps.key(f.source, f.name)
            calls = dumps.indirect_calls(key)
            if not calls:
                f.targets |= self.address_taken
                f.target_notes.append("calls through a pointer the compiler's dump does not "
                                      "show: every address-taken function assumed")
                continue
            for callee, (rtext, ptext) in calls:
                ret = self.types.canon(rtext)
                by_type = {a for a in by_params.get(self.types.params(ptext), set())
                           if returns.get(a, ret) == ret} | untyped
                held = resolver.value(callee, key)
                if os.environ.get("FOOTPRINT_DEBUG"):
                    names = sorted(self.funcs[a].short() for a in held) if held is not None else None
                    print(f"{f.short()}: {callee} {rtext} ({ptext}) -> {names}", file=sys.stderr)
                if held is None:
                    f.targets |= by_type
                    f.target_notes.append(f"pointer {callee} followed by its type only")
                else:
                    f.targets |= (held & by_type) or held
        for f in self.funcs.values():
            f.targets.discard(f.addr)

    # -------------------------------------------------------- stack

    def worst(self, root):
        memo = {}
        recursion = set()
        unbounded = set()

        def visit(addr, stack):
            if addr in memo:
                return memo[addr]
            f = self.funcs[addr]
            if f.frame_note == "unbounded":
                unbounded.add(addr)
            stack.add(addr)
            best, best_path = 0, []
            for callee in sorted(f.calls | f.targets):
                if callee in stack:
                    recursion.add((addr, callee))
                    continue
                cost, path = visit(callee, stack)
                if cost > best:
                    best, best_path = cost, path
            stack.discard(addr)
            memo[addr] = (f.frame + best, [addr] + best_path)
            return memo[addr]

        sys.setrecursionlimit(10000)
        cost, path = visit(root, set())
        return cost, path, recursion, unbounded

    def stack_report(self):
        by_addr = self.funcs
        reset = self.vectors[1] & ~1
        handlers = {}
        for index, v in enumerate(self.vectors[2:], start=2):
            a = v & ~1
            if a in by_addr and a != reset:
                handlers.setdefault(a, []).append(index)
        thread = self.worst(reset)
        levels = {}
        per_handler = []
        for a in handlers:
            name = by_addr[a].short()
            level = HANDLER_LEVEL.get(name, DEFAULT_LEVEL)
            w = self.worst(a)
            per_handler.append((name, level, w))
            if level not in levels or w[0] > levels[level][1]:
                levels[level] = (name, w[0])
        total = thread[0] + sum(cost + EXCEPTION_FRAME for _, cost in levels.values())
        return thread, per_handler, levels, total

    # -------------------------------------------------------- sizes

    def sizes(self):
        flash_sections = [".isr_vector", ".text", ".ARM.exidx", ".preinit_array", ".init_array"]
        text = sum(self.section_size(s) for s in flash_sections)
        data = self.section_size(".data")
        bss = self.section_size(".bss")
        return text, data, bss

    def modules(self):
        """Bytes of flash and RAM per input object, from the linker map."""
        flash = defaultdict(int)
        ram = defaultdict(int)
        section = None
        pending = None
        in_map = False
        with open(self.map_path) as f:
            for line in f:
                if line.startswith("Linker script and memory map"):
                    in_map = True
                    continue
                if not in_map:
                    continue
                if line.startswith(".") or line.startswith("/DISCARD/"):
                    section = line.split()[0]
                    continue
                m = re.match(r"^ (\.\S+|COMMON)\s*(?:(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*))?$", line)
                if m and m.group(2) is None:
                    pending = m.group(1)
                    continue
                if not m and pending is not None:
                    m2 = re.match(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$", line)
                    pending = None
                    if not m2:
                        continue
                    size, who = int(m2.group(2), 16), m2.group(3).strip()
                elif m:
                    size, who = int(m.group(3), 16), m.group(4).strip()
                else:
                    continue
                if size == 0 or section is None:
                    continue
                module = module_name(who)
                if section in (".text", ".isr_vector", ".ARM.exidx", ".init_array",
                               ".preinit_array"):
                    flash[module] += size
                elif section == ".data":
                    flash[module] += size
                    ram[module] += size
                elif section == ".bss":
                    ram[module] += size
        return flash, ram


def module_name(who):
    """A layer and source file from a map's input name."""
    m = re.match(r"^(.*)\((.*)\)$", who)
    if m:
        archive, member = m.groups()
        lib = os.path.basename(archive)
        member = member.removesuffix(".obj").removesuffix(".o")
        if lib.startswith("libfw_"):
            layer = lib[len("libfw_"):].removesuffix(".a").rsplit("_", 1)[0]
            return f"{layer}: {member}"
        if lib in ("libc.a", "libc_nano.a", "libg.a", "libg_nano.a", "libm.a"):
            return "C library: " + member.removeprefix("libc_a-").removeprefix("lib_a-")
        if lib.startswith("libgcc"):
            return "compiler runtime: " + member
        if lib.startswith("libstdc++") or lib.startswith("libsupc++"):
            return "C++ runtime: " + member
        # A test double's library: <double>_<configuration>.
        name = re.sub(r"_(uid|restore|baseline|legacy)$", "",
                      lib.removeprefix("lib").removesuffix(".a"))
        return name + ": " + member
    base = os.path.basename(who).removesuffix(".obj").removesuffix(".o")
    return "application: " + base


def layer_of(module):
    return module.split(":")[0]


# ---------------------------------------------------------------- report

def analyse(img, top):
    """One image's row of the summary, its details and what does not fit."""
    failures = []
    text, data, bss = img.sizes()
    flash = text + data
    static = data + bss
    thread, per_handler, levels, total = img.stack_report()
    if flash > FLASH_SIZE:
        failures.append(f"{img.name}: {flash} bytes of flash, the part has {FLASH_SIZE}")
    if static + total + STACK_MARGIN > RAM_SIZE:
        failures.append(f"{img.name}: static RAM {static} + stack {total} + margin "
                        f"{STACK_MARGIN} exceed {RAM_SIZE} bytes of RAM")
    details = detail(img, top, thread, per_handler, levels, total, failures)
    return {"name": img.name, "text": text, "data": data, "bss": bss, "stack": total,
            "details": details, "failures": failures}


def summary(results):
    lines = []
    w = max([len(r["name"]) for r in results] + [10])
    lines.append("M3 images: flash (text + data), static RAM (data + bss), worst-case stack.")
    lines.append(f"The part: {FLASH_SIZE // 1024} KiB flash, {RAM_SIZE // 1024} KiB RAM "
                 f"(static RAM + stack + {STACK_MARGIN} B margin must fit). "
                 f"The aim: {AIM_FLASH // 1024} KiB flash, {AIM_RAM // 1024} KiB static RAM.")
    lines.append("")
    lines.append(f"{'image':<{w}}  {'text':>8} {'data':>7} {'bss':>7}   {'flash':>10}  "
                 f"{'static RAM':>10}  {'stack':>6}  {'RAM free':>9}  aim")
    for r in results:
        flash = r["text"] + r["data"]
        static = r["data"] + r["bss"]
        free = RAM_SIZE - static - r["stack"]
        aim = []
        if flash > AIM_FLASH:
            aim.append(f"flash +{(flash - AIM_FLASH) / KIB:.1f} KiB")
        if static > AIM_RAM:
            aim.append(f"RAM +{(static - AIM_RAM) / KIB:.1f} KiB")
        lines.append(f"{r['name']:<{w}}  {r['text']:>8} {r['data']:>7} {r['bss']:>7}   "
                     f"{kib(flash)}  {kib(static)}  {r['stack']:>6}  {kib(free)}  "
                     f"{', '.join(aim) or 'within'}")
    lines.append("")
    lines.append("(text: vectors, code and constants; stack: thread mode plus the deepest "
                 "handler of each interrupt level, in bytes; RAM free: what neither static "
                 "data nor stack take.)")
    return lines


def path_text(img, path):
    """Function and frame size along a path; a name that several functions
    of the image have gets its source file."""
    counts = defaultdict(int)
    for f in img.funcs.values():
        counts[f.short()] += 1
    parts = []
    for a in path:
        f = img.funcs[a]
        name = f.short()
        if counts[name] > 1 and f.source:
            name += f" [{f.source}]"
        parts.append(f"{name} {f.frame}")
    return " > ".join(parts)


def detail(img, top, thread, per_handler, levels, total, failures):
    out = [f"== {img.name}"]
    flash, ram = img.modules()
    by_layer_flash, by_layer_ram = defaultdict(int), defaultdict(int)
    for m, n in flash.items():
        by_layer_flash[layer_of(m)] += n
    for m, n in ram.items():
        by_layer_ram[layer_of(m)] += n
    out.append("  by layer            flash        RAM")
    for layer in sorted(set(by_layer_flash) | set(by_layer_ram),
                        key=lambda l: -(by_layer_flash[l] + by_layer_ram[l])):
        out.append(f"    {layer:<16} {by_layer_flash[layer]:>7} {by_layer_ram[layer]:>10}")
    out.append(f"  largest modules in flash (of {len(flash)})")
    for m, n in sorted(flash.items(), key=lambda kv: -kv[1])[:top]:
        out.append(f"    {n:>7}  {m}")
    out.append(f"  largest modules in RAM (of {len(ram)})")
    for m, n in sorted(ram.items(), key=lambda kv: -kv[1])[:top]:
        out.append(f"    {n:>7}  {m}")
    cost, path, recursion, unbounded = thread
    out.append(f"  stack, thread mode: {cost} bytes")
    out.append(f"    {path_text(img, path)}")
    for name, level, (c, p, rec, unb) in sorted(per_handler, key=lambda h: (h[1], -h[2][0])):
        lvl = "fault" if level < 0 else f"0x{level:02x}"
        out.append(f"  stack, {name} (level {lvl}): {c} bytes")
        out.append(f"    {path_text(img, p)}")
        recursion |= rec
        unbounded |= unb
    parts = [f"thread {cost}"] + [f"{n} {c} + {EXCEPTION_FRAME}" for n, c in
                                  (levels[l] for l in sorted(levels, reverse=True))]
    out.append(f"  worst case: {' + '.join(parts)} = {total} bytes")
    if recursion:
        out.append("  reached again on their own path (counted once): " + ", ".join(
            sorted({img.funcs[b].short() for _, b in recursion})))
    if unbounded:
        names = sorted(img.funcs[a].short() for a in unbounded)
        out.append("  stack of unbounded size: " + ", ".join(names))
        failures.append(f"{img.name}: unbounded stack in {', '.join(names)}")
    estimated = sorted({img.funcs[a].short() for a in reachable(img) if
                        img.funcs[a].frame_note == "from its code"})
    if estimated:
        out.append("  frames taken from the code (library functions): " + ", ".join(estimated))
    notes = sorted({f"{img.funcs[a].short()}: {n}" for a in reachable(img)
                    for n in img.funcs[a].target_notes})
    for n in notes:
        out.append("  " + n)
    out.append("")
    return "\n".join(out)


def reachable(img):
    seen = set()
    todo = [v & ~1 for v in img.vectors[1:] if (v & ~1) in img.funcs]
    while todo:
        a = todo.pop()
        if a in seen:
            continue
        seen.add(a)
        f = img.funcs[a]
        todo.extend(f.calls | f.targets)
    return seen


# Shared by the worker processes (forked), one image each.
_shared = {}


def _analyse_path(path):
    img = Image(path, path.removesuffix(".elf") + ".map", _shared["frames"], _shared["dumps"])
    return analyse(img, _shared["top"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the m3 build directory")
    parser.add_argument("--out", required=True, help="the report file to write")
    parser.add_argument("--top", type=int, default=12, help="modules listed per image")
    parser.add_argument("images", nargs="+", help="ELF files, each with its .map beside it")
    args = parser.parse_args()

    for path in args.images:
        if not os.path.exists(path.removesuffix(".elf") + ".map"):
            sys.exit(f"{path}: no linker map beside it")
    _shared.update(frames=read_callgraph_info(args.build_dir), dumps=Dumps(args.build_dir),
                   top=args.top)
    workers = min(len(args.images), os.cpu_count() or 1)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        results = pool.map(_analyse_path, args.images)
    lines = summary(results)
    failures = [f for r in results for f in r["failures"]]
    text = "\n".join(lines) + "\n\n" + "\n".join(r["details"] for r in results)
    if failures:
        text += "\nDOES NOT FIT:\n" + "\n".join("  " + f for f in failures) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    print("\n".join(lines))
    print(f"details: {args.out}")
    if failures:
        print("DOES NOT FIT:\n" + "\n".join("  " + f for f in failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
