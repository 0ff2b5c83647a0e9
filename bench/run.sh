#!/bin/bash
# run.sh - build tomekeep-bench in Release and run it beside the test peers (real smbd), so
# that the SMB figures are measured too. Arguments go to tomekeep-bench (--quick, --json, ...).
#   usage (as root):  bash bench/run.sh [--quick] [--json] [--sizes 1k,20k] ...
#   BENCH_BUILD_DIR   build folder (default: build-bench beside the sources)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMEKEEP_BUILD_APP=OFF >/dev/null
cmake --build "$build" --target tomekeep-bench tomekeep-make-library -j "${BENCH_JOBS:-4}" >/dev/null
# The device serves SFTP for the scp baseline of the upload figures.
TEST_PEERS_SFTP=1 exec bash "$root/tools/with-test-peers.sh" "$build/bench/tomekeep-bench" "$@"
