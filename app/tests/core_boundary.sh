#!/bin/bash
# core_boundary.sh - the front end reaches the core only through ffi/tomekeep_ffi.h and the
# shared library tomekeep_ffi: no app source includes core/src, no app object is compiled
# with the core's include folders, and no app executable links a core module or the export
# layer's static form.
#   usage: core_boundary.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=$(readlink -f "$1") bin=$(readlink -f "$2")
fail=0

if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([.][.]/)*core/' \
     "$src/app" --include='*.h' --include='*.cpp'; then
  echo "app sources include core headers" >&2; fail=1
fi

commands="$bin/compile_commands.json"
[ -f "$commands" ] || { echo "missing $commands" >&2; exit 1; }
# One entry per object: the command line for any file under app/ must not name core/src.
bad=$(python3 - "$commands" "$src" <<'PY'
import json, sys, os
entries = json.load(open(sys.argv[1])); src = sys.argv[2]
app = os.path.join(src, "app") + os.sep
for e in entries:
    f = os.path.realpath(e["file"])
    cmd = e.get("command") or " ".join(e.get("arguments", []))
    if f.startswith(app) and (os.path.join(src, "core", "src") in cmd or "/core/src" in cmd):
        print(f)
PY
)
if [ -n "$bad" ]; then
  echo "app objects compiled with the core's include folders:" >&2; echo "$bad" >&2; fail=1
fi

ninja="$bin/build.ninja"
[ -f "$ninja" ] || { echo "missing $ninja (the check reads Ninja's link lines)" >&2; exit 1; }
# Each link statement of an app target, with its indented variables, on one line.
links=$(awk '
  /^build app\/[^:]*: [A-Z_]*_LINKER__/ { block = $0; inlink = 1; next }
  inlink && /^  / { block = block " " $0; next }
  inlink { print block; inlink = 0 }
  END { if (inlink) print block }' "$ninja")
count=$(printf '%s\n' "$links" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "no app link statements found in $ninja" >&2; exit 1; }
offending=$(printf '%s\n' "$links" |
  grep -E 'core/src/|libtomekeep_ffi_impl|tomekeep_ffi_objects' | cut -d: -f1 || true)
if [ -n "$offending" ]; then
  echo "app targets linking core modules:" >&2; echo "$offending" >&2; fail=1
fi
[ $fail = 0 ] && echo "checked $count app link statements"
exit $fail
