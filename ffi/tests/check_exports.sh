#!/bin/bash
# Fails unless the export library's dynamic symbol table defines exactly the tomekeep_*
# functions of the public header, unmangled, and nothing else.
set -euo pipefail
lib=$1
header=$(dirname "$(readlink -f "$0")")/../tomekeep_ffi.h
expected=$(grep -oE '\btomekeep_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the header" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
nm -D --defined-only "$lib" | awk '$2 != "T" { bad = 1; print "not a function: " $0 > "/dev/stderr" } END { exit bad }'
echo "exports: $(echo "$actual" | tr '\n' ' ')"
