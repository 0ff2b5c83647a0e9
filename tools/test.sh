#!/bin/bash
# test.sh - install what the tests need, build, and run every test: the normal build beside
# real SMB and SSH peers and a private keyring, then the core again under ASan and UBSan,
# and the exports under many threads with TSan.
#   usage (as root, on Debian 12):  bash tools/test.sh
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
export PATH="${PATH:-/usr/bin:/bin}:/usr/sbin:/sbin"
jobs=$(nproc)

sh tools/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}"
# Paths relative to the clone, so another clone of the tree (CI's fresh one) hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
bash tools/with-test-peers.sh bash tools/with-keyring.sh \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
# The README's run command as a user meets it, on a private X server: the sample library's
# gallery, a screenshot (build/e2e-screenshots/sample), then File → Exit.
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  /usr/bin/python3 app/e2e/sample_run.py --out build/e2e-screenshots/sample

# The core and the front end under ASan and UBSan; leaks of the libraries' own caches are
# suppressed by name (tools/lsan-suppressions.txt), the credential tests get a keyring.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOMEKEEP_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tools/lsan-suppressions.txt" \
  bash tools/with-test-peers.sh bash tools/with-keyring.sh \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -LE slow

# The front end's view of the exports (many threads through the public header) under TSan.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOMEKEEP_TSAN=ON \
  -DTOMEKEEP_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target ffi_driver_test ffi_runtime_test
bash tools/with-test-peers.sh \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(Driver|FfiRuntime|OwnProcess)\.'
