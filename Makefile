# Entry points; see README.md.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
DEMO_OUT ?= out/demo
RUN ?= $(DEMO_OUT)
CAMPAIGN ?= tools/campaigns/line-reboots.toml

.PHONY: all setup build test unit fuzz-build fuzz-smoke fuzz asan-smoke asan soak demo report campaign bench m3 m3-size m3-test clean

all: build

setup:
	scripts/setup.sh

build:
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

# Everything quick: unit, simulator and tool tests, each fuzz target briefly,
# a simulator run with resets under the sanitizers, and the M3 images with
# their checks (ELF, contents, fit to the part).
test: setup build
	ctest --preset host -j $(JOBS)
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory asan-smoke
	$(MAKE) --no-print-directory m3-test

# The firmware images for the real node: build/m3/images/<name>.elf
m3: setup
	cmake --preset m3 >/dev/null
	cmake --build --preset m3 -j $(JOBS)

# Flash, RAM and worst-case stack per image, layer and module: build/m3/footprint.txt
m3-size: m3
	cmake --build --preset m3 --target m3-size

m3-test: m3
	ctest --preset m3 -j $(JOBS)

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz-build
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

# rpl-sim and images under AddressSanitizer and UBSan (build/asan): a few
# scenario runs (reboots, power cycles, lossy links) and a small soak with
# its check; part of make test.
asan-smoke:
	JOBS=$(JOBS) scripts/asan.sh smoke

# Every simulator test on the sanitized build, then the smoke runs.
asan:
	JOBS=$(JOBS) scripts/asan.sh full

# Longer fuzzing on demand: make fuzz FUZZ_SECONDS=600
fuzz: fuzz-build
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

# The default experiment: the grid in the baseline configuration for a few
# virtual minutes, then a table of what was delivered (scripts/demo.sh).
# Long runs of a scenario in each configuration, checked for faults, hangs,
# error lines, nodes that never rejoin, delivery that never recovers, flash
# writes outside the store and tables that do not drain (scripts/soak.sh):
# make soak SOAK_HOURS=24 SOAK_CONFIGS="uid restore baseline legacy"
soak: build
	JOBS=$(JOBS) scripts/soak.sh

demo: setup build
	scripts/demo.sh $(DEMO_OUT)

# Figures, tables and report.html of one run: make report RUN=out/demo
report: setup
	tools/rpl-eval report $(RUN)

# Every run of a campaign file on this machine's cores, then the comparison.
campaign: setup build
	tools/rpl-eval campaign $(CAMPAIGN) -j $(JOBS)

bench: build
	scripts/bench.sh

clean:
	rm -rf build
