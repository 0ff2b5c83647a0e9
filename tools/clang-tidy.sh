#!/bin/bash
# clang-tidy.sh - run the checks in .clang-tidy over every C++ file of core/ and ffi/ (tests
# included) and exit non-zero if any of them reports something.
#   usage:  bash tools/clang-tidy.sh [BUILD_DIR] [FILE_REGEX]
# BUILD_DIR (default build-tidy) holds the compile database; it is configured, without the
# front end, when it has none. FILE_REGEX narrows the files (default: all of core/ and ffi/).
# TIDY_JOBS sets how many files are checked at once (default: every core).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
root=$PWD
build=$(readlink -m "${1:-build-tidy}")
files=${2:-"$root/(core|ffi)/.*\.cpp\$"}

if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOMEKEEP_BUILD_APP=OFF >/dev/null
fi

extra=()
major=$(clang-tidy --version | sed -n 's/.*version \([0-9]*\).*/\1/p' | head -n1)
if [ "${major:-0}" -lt 17 ]; then
    # Older clang does not know -std=c++23 by that name.
    extra+=(-extra-arg=-std=c++2b)
fi
if [ "${major:-0}" -lt 16 ]; then
    # libstdc++ hides <expected> from a clang without P0848 (conditionally trivial special
    # members). For analysis only, a copy with those overloads folded into the non-trivial
    # ones stands in front of it; the build itself never sees this copy.
    gxx=$(g++ -dumpversion | cut -d. -f1)
    shim="$build/clang-tidy-include"
    if [ -f "/usr/include/c++/$gxx/expected" ] && [ ! -f "$shim/expected" ]; then
        mkdir -p "$shim"
        perl -0pe '
            s/^#if __cplusplus > 202002L && __cpp_concepts >= 202002L$/#if __cplusplus > 202002L/m;
            s/^[ \t]*(constexpr )?expected\((const )?expected&{1,2}\) = default;\n//mg;
            s/^[ \t]*constexpr ~expected\(\) = default;\n//mg;
            s/\s*&&\s*\(!is_trivially_(copy|move)_constructible_v<_Tp>\s*\|\|\s*!is_trivially_\1_constructible_v<_Er>\)//g;
            s/\s*&&\s*\(!is_trivially_(copy|move)_constructible_v<_Er>\)//g;
            s/\s*requires \(!is_trivially_destructible_v<_Tp>\)\s*\|\|\s*\(!is_trivially_destructible_v<_Er>\)//g;
            s/\s*requires \(!is_trivially_destructible_v<_Er>\)//g;
        ' "/usr/include/c++/$gxx/expected" >"$shim/expected.tmp"
        mv "$shim/expected.tmp" "$shim/expected"
    fi
    [ -f "$shim/expected" ] && extra+=(-extra-arg=-isystem"$shim")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -p "$build" -j "${TIDY_JOBS:-$(nproc)}" -quiet "${extra[@]}" "$files" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$log" || true
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):|^error:' "$log" | sort -u || true)
if [ -n "$findings" ]; then
    grep -vE '^(clang-tidy|Suppressed|Use -header-filter|[0-9]+ warnings?( and [0-9]+ errors?)? generated)' \
        "$log" | grep -vE '^HeaderFilterRegex|^Checks:' || true
    echo
    echo "clang-tidy: $(printf '%s\n' "$findings" | wc -l) finding(s)"
    exit 1
fi
echo "clang-tidy: clean"
