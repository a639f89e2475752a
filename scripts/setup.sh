#!/usr/bin/env bash
# Installs the Debian packages the project needs that this machine lacks,
# as root, or through sudo when run as another user.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev   # build; clang for the fuzz targets
  libgtest-dev libgmock-dev libbenchmark-dev       # tests and benchmarks
  libboost-dev                                     # interval sets of the flash model's write audit
  libtomlplusplus-dev                              # scenario files
  libcli11-dev                                     # rpl-sim command line
  libpcap-dev                                      # radio capture files
  libgcrypt20-dev                                  # SHA-256 of images in run.json
  python3                                          # tests read run.json with its json module
  tshark                                           # decoding captures in tests and the analysis tools
  python3-numpy python3-scipy python3-matplotlib   # analysis tools: figures, statistics, plots
  python3-tomli-w                                  # campaign tool: writing scenario files
  python3-pytest                                   # Python tests: analysis tools, applications on the air
  python3-selenium chromium chromium-driver        # tests open reports in headless Chromium
  parallel                                         # campaign job lists (GNU parallel), also in tests
  python3-pyelftools                               # image checks and the M3 footprint report: ELF and DWARF
  gcc-arm-none-eabi binutils-arm-none-eabi         # the M3 images: cross compiler, linker, objdump
  libnewlib-arm-none-eabi                          # the C library of the M3 images (string functions)
  libstdc++-arm-none-eabi-dev                      # the C++ headers of the M3 images (<array>, <span>, ...)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    echo "setup: missing Debian packages (${missing[*]}); installing them through sudo" >&2
    exec sudo "$(readlink -f "$0")"
  fi
  echo "missing Debian packages; install them as root with:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; they need not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
