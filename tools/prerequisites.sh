#!/bin/sh
# The Debian packages each part of the build needs, checked (and installed when missing) before building.
# Used by the Makefile and by .ci/run.
#
#   tools/prerequisites.sh install PART...   install the missing packages of the parts with apt-get (through
#                                            sudo when not root, after saying which); where that cannot work,
#                                            print one line per missing package and exit 1
#   tools/prerequisites.sh check PART...     only print one line per missing package; exit 1 when any is
#   tools/prerequisites.sh cmake-flags       print the CMake options that switch on each optional part whose
#                                            packages are installed and off the others (the tests also
#                                            need the tools)
#
# Parts: server (the compiler, CMake, make, zlib), tools (libpng, for cubeyard-mapper), tests (GoogleTest, and
# libpq with the PostgreSQL server programs: the tests of the PostgreSQL map backend start a cluster of their
# own; the server builds that backend whenever libpq is found),
# bench (Google Benchmark), fuzz (clang with its sanitizer and libFuzzer run-time), speed (libdeflate, which
# writes the same zlib streams faster; zlib writes them without it), metrics (cpp-httplib, for
# the /metrics endpoint; the server is built without it when it is missing), metricstests (JSON for the
# dashboard's test, Prometheus and promtool), webmap (Leaflet, copied beside the tiles), webmaptests
# (headless Chromium, its driver and Selenium).
# On a system without dpkg nothing can be checked: install and check then say so and succeed, and CMake's
# own messages name what is missing.
set -u

packages() {
    case "$1" in
    server) echo "g++ cmake make zlib1g-dev" ;;
    tools) echo "libpng-dev" ;;
    tests) echo "libgtest-dev libpq-dev postgresql" ;;
    bench) echo "libbenchmark-dev" ;;
    fuzz) echo "clang libclang-rt-14-dev" ;;
    speed) echo "libdeflate-dev" ;;
    metrics) echo "pkg-config libcpp-httplib-dev" ;;
    metricstests) echo "nlohmann-json3-dev prometheus" ;;
    webmap) echo "libjs-leaflet" ;;
    webmaptests) echo "chromium chromium-driver python3-selenium" ;;
    *)
        echo "prerequisites: unknown part \"$1\" (server, speed, tools, tests, bench, fuzz, metrics, metricstests, webmap, webmaptests)" >&2
        exit 2
        ;;
    esac
}

# What part needs the package for, in the words of the missing-package line.
purpose() {
    case "$1" in
    server) echo "to build the server" ;;
    tools) echo "to build cubeyard-mapper" ;;
    tests) echo "to build and run the tests" ;;
    bench) echo "to build the benchmarks" ;;
    fuzz) echo "to build the fuzz targets" ;;
    speed) echo "to write block data faster" ;;
    metrics) echo "to serve /metrics (metrics_address)" ;;
    metricstests) echo "to test the metrics endpoint" ;;
    webmap) echo "to render the web map (cubeyard-mapper --tiles)" ;;
    webmaptests) echo "to test the web map in a browser" ;;
    esac
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

have_dpkg() {
    command -v dpkg-query >/dev/null 2>&1
}

# Prints "package part" for every missing package of the given parts.
missing() {
    for part in "$@"; do
        for pkg in $(packages "$part"); do
            installed "$pkg" || echo "$pkg $part"
        done
    done
}

report() {
    echo "$1" | while read -r pkg part; do
        echo "Missing Debian package $pkg (needed $(purpose "$part")): apt-get install $pkg" >&2
    done
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
cmake-flags)
    tools_flag=ON
    flags=
    for part in tools tests bench; do
        flag=ON
        if have_dpkg && [ -n "$(missing "$part")" ]; then
            flag=OFF
        fi
        # The tests run the tools.
        [ "$part" = tools ] && tools_flag=$flag
        [ "$part" = tests ] && [ "$tools_flag" = OFF ] && flag=OFF
        case "$part" in
        tools) flags="-DCUBEYARD_TOOLS=$flag" ;;
        tests) flags="$flags -DCUBEYARD_TESTS=$flag" ;;
        bench) flags="$flags -DCUBEYARD_BENCH=$flag" ;;
        esac
    done
    echo "$flags"
    exit 0
    ;;
check | install) ;;
*)
    echo "usage: $0 install|check PART... | cmake-flags" >&2
    exit 2
    ;;
esac

for part in "$@"; do
    packages "$part" >/dev/null || exit 2
done
if ! have_dpkg; then
    echo "prerequisites: no dpkg here, the Debian packages cannot be checked" >&2
    exit 0
fi
need=$(missing "$@")
[ -z "$need" ] && exit 0
if [ "$cmd" = check ]; then
    report "$need"
    exit 1
fi

pkgs=$(echo "$need" | cut -d' ' -f1 | tr '\n' ' ')
pkgs=${pkgs% }
if [ "$(id -u)" = 0 ]; then
    sudo=
elif command -v sudo >/dev/null 2>&1; then
    sudo=sudo
else
    report "$need"
    echo "prerequisites: not root and no sudo: install the packages above as root" >&2
    exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
    report "$need"
    exit 1
fi
echo "Installing the missing Debian packages${sudo:+ with sudo}: $pkgs"
# The package lists of a fresh machine may be empty or stale: refresh them first.
if ! $sudo apt-get update || ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y $pkgs; then
    report "$(missing "$@")"
    exit 1
fi
still=$(missing "$@")
if [ -n "$still" ]; then
    report "$still"
    exit 1
fi
exit 0
