#!/bin/bash
# run.sh - install what Tomekeep needs, build it, make a sample Calibre library (once) and
# start the application on it.
#   usage (as root, on Debian 12):  bash tools/run.sh
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
export PATH="${PATH:-/usr/bin:/bin}:/usr/sbin:/sbin"

sh tools/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# A library of a dozen books with covers (two only inside their EPUB), a series and
# non-ASCII titles, made by the project's own generator; an existing one is kept.
if [ ! -e sample-library/metadata.db ]; then
  build/tools/tomekeep-make-library tools/sample-library.json sample-library
  echo "Sample library: $PWD/sample-library"
fi

exec build/app/tomekeep
