#!/usr/bin/python3
"""The image check against small shared objects built for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "check-image.py")

HOOKS = ["rpl_init", "rpl_verify_hbh_header", "rpl_update_header", "rpl_remove_header",
         "rpl_ipv6_neighbor_callback", "rpl_link_neighbor_callback", "rpl_repair_root",
         "rpl_dag_instance_id", "rpl_nbr_policy_find_removable"]

# Parameters as long as the real hooks': the map's cross references then put
# long demangled names (with spaces) and their files on one line.
PARAMS = "(unsigned long long, void*)"

SOURCES = {
    # Calls every hook and an inline helper that another object also uses.
    "app.cpp": "#include \"helper.h\"\n"
               + "".join(f"void {h}{PARAMS};\n" for h in HOOKS)
               + "int app() {\n" + "".join(f"  {h}(0, nullptr);\n" for h in HOOKS)
               + "  return helper();\n}\n",
    "helper.h": "inline int helper() { static int n; return ++n; }\n",
    "other.cpp": "#include \"helper.h\"\nint other() { return helper(); }\n",
    "rpl.cpp": "".join(f"void {h}{PARAMS} {{}}\n" for h in HOOKS),
    "double.cpp": "".join(f"void {h}{PARAMS} {{}}\n" for h in HOOKS),
    "weak.cpp": f"__attribute__((weak)) void rpl_init{PARAMS} {{}}\n",
    "twice.cpp": f"void rpl_init{PARAMS} {{}}\n",
}

# name, inputs in link order (archives in [] are linked whole), runs RPL, expected fault
CASES = [
    ("rpl layer, inline helper in two objects", ["app", "other", "[rpl]"], True, None),
    ("weak stand-in beside the rpl layer", ["app", "weak", "[rpl]"], False,
     "weak definition of rpl_init(unsigned long long, void*)"),
    ("double in place of rpl in an RPL image", ["app", "[double]"], True,
     "does not link the rpl layer"),
    ("double ahead of the rpl layer's archive", ["app", "[double]", "rpl"], True,
     "rpl_init comes from libdouble.a"),
    ("a definition allowed twice", ["app", "twice", "[rpl]"], False,
     "rpl_init(unsigned long long, void*) defined 2 times"),
]


class ImageCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        for name, text in SOURCES.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        for name in SOURCES:
            if name.endswith(".cpp"):
                subprocess.run(["c++", "-fPIC", "-c", name, "-o", name + ".o"], cwd=d, check=True)
        # The cross build names its objects .obj: the rpl layer's archive
        # holds one so named.
        os.rename(os.path.join(d, "rpl.cpp.o"), os.path.join(d, "rpl.cpp.obj"))
        for lib, obj in (("libfw_rpl_baseline.a", "rpl.cpp.obj"), ("libdouble.a", "double.cpp.o")):
            subprocess.run(["ar", "rcs", lib, obj], cwd=d, check=True)

    def link(self, inputs, tag):
        d = self.dir.name
        args = ["c++", "-shared", "-o", f"{tag}.so", f"-Wl,-Map={tag}.map", "-Wl,--cref"]
        libs = []
        for item in inputs:
            whole = item.startswith("[")
            name = item.strip("[]")
            if name in ("rpl", "double"):
                lib = "libfw_rpl_baseline.a" if name == "rpl" else "libdouble.a"
                libs.append((f"fw_rpl_baseline" if name == "rpl" else "double", lib))
                args += ["-Wl,--whole-archive", lib, "-Wl,--no-whole-archive"] if whole else [lib]
            else:
                args.append(name + ".cpp.o")
        if "twice" in inputs:
            args.append("-Wl,--allow-multiple-definition")
        subprocess.run(args, cwd=d, check=True)
        manifest = os.path.join(d, f"{tag}.txt")
        with open(manifest, "w") as f:
            f.write(f"{tag}: fixture\n")
            for name, lib in libs:
                f.write(f"library: {name} {os.path.join(d, lib)}\n")
            f.write(f"map: {os.path.join(d, tag + '.map')}\n")
        return manifest

    def test_cases(self):
        for i, (name, inputs, runs_rpl, fault) in enumerate(CASES):
            with self.subTest(name):
                manifest = self.link(inputs, f"case{i}")
                cmd = [sys.executable, CHECK, "--manifest", manifest, "--build-dir", self.dir.name]
                if runs_rpl:
                    cmd += ["--runs-rpl", "--routing-hooks", *HOOKS]
                run = subprocess.run(cmd, capture_output=True, text=True)
                if fault is None:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(fault, run.stdout)


if __name__ == "__main__":
    unittest.main()
