#!/bin/bash
# test-home.sh - run one test with per-user folders of its own: HOME, XDG_CONFIG_HOME,
# XDG_CACHE_HOME, XDG_DATA_HOME and TMPDIR point into a fresh folder that is removed
# afterwards, and APPDATA is unset. ctest runs every test through it (cmake/TomekeepModule.cmake),
# so a test that keeps settings, logs, caches, the core's saved copies or its host-key record
# in the default places meets only its own files, whatever runs beside it. A test may still
# point them elsewhere itself. XDG_RUNTIME_DIR stays: it holds the session bus and keyring.
#
#   usage:  test-home.sh CMD [ARG...]      exit status: CMD's
set -uo pipefail

# Inside tools/with-test-peers.sh the run's tmpfs, which goes with the run even when a test
# is killed at its time limit; else the usual temporary folder.
parent=${TEST_PEERS_DIR:-${TMPDIR:-/tmp}}
# A test run without its folders would write into the real ones (or fail far from the cause):
# rather not run it at all.
fail() {
  echo "test-home.sh: cannot make the test's folders in $parent: $1" >&2
  exit 2
}
root=$(mktemp -d "$parent/test-home.XXXXXX") || fail "mktemp failed"
# Others may enter (a peer serving a test's folder as another user), only the owner writes.
if ! chmod 755 "$root" || ! mkdir -m 755 "$root"/{home,config,cache,data,tmp}; then
  rm -rf "$root"
  fail "mkdir failed"
fi
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache \
       XDG_DATA_HOME=$root/data TMPDIR=$root/tmp
unset APPDATA

"$@"
rc=$?
# A test may have taken its own rights away from a folder to provoke an error.
chmod -R u+rwX "$root" 2>/dev/null
rm -rf "$root"
exit "$rc"
