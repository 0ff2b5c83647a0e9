#!/bin/bash
# run.sh - install what Tomekeep needs, build it, make a sample Calibre library and a sample
# settings folder (once each) and start the application on them.
#   usage (on Debian 12, in a terminal of the desktop):  bash tools/run.sh
# Installing the packages needs root: as another user it asks sudo for that one step.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
export PATH="${PATH:-/usr/bin:/bin}:/usr/sbin:/sbin"

if [ "$(id -u)" = 0 ]; then
  sh tools/install-deps.sh
elif command -v sudo >/dev/null && sudo sh tools/install-deps.sh; then
  :
else
  echo "run.sh: could not install the packages (that needs root); should the build fail," \
       "run once:  su -c 'sh tools/install-deps.sh'" >&2
fi
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# A library of a dozen books with covers (two only inside their EPUB), a series and
# non-ASCII titles, made by the project's own generator; an existing one is kept.
if [ ! -e sample-library/metadata.db ]; then
  build/tools/tomekeep-make-library tools/sample-library.json sample-library
  echo "Sample library: $PWD/sample-library"
fi

# Settings of its own that open the sample library, so the user's settings stay untouched
# (APPDATA moves the settings file and the error log). Written once: changes made in the
# window's settings are kept.
settings_dir=$PWD/sample-settings/com.orvane.Tomekeep
if [ ! -e "$settings_dir/settings.json" ]; then
  mkdir -p "$settings_dir"
  library=$(printf '%s' "$PWD/sample-library" | sed 's/[\\"]/\\&/g')
  printf '{\n    "LibrarySource": "local",\n    "LocalLibraryDir": "%s",\n    "CheckForUpdates": false\n}\n' \
    "$library" >"$settings_dir/settings.json"
  echo "Sample settings: $settings_dir/settings.json"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: the window needs a desktop (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Start it from a terminal of a desktop session:  bash tools/run.sh" >&2
  exit 1
fi
APPDATA=$PWD/sample-settings exec build/app/tomekeep
