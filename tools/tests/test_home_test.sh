#!/bin/bash
# test_home_test.sh - tools/test-home.sh refuses to run a test whose folders it could not make.
# Their parent's path is as long as Linux takes, so the folder for the test fits but the
# folders inside it do not: a real mkdir failure, for root as for anyone.
#   usage:  test_home_test.sh PATH-TO-test-home.sh
set -uo pipefail
script=$1
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

parent=$scratch
while (( ${#parent} < 3800 )); do parent+=/$(printf 'd%.0s' {1..200}); done
# 4075 + "/test-home.XXXXXX" is 4092, within PATH_MAX; adding "/tmp" is not.
parent+=/$(printf 'e%.0s' $(seq $((4075 - ${#parent} - 1))))
mkdir -p "$parent" || exit 1

TEST_PEERS_DIR=$parent bash "$script" touch "$scratch/ran" 2>"$scratch/err"
rc=$?
fails=0
fail() { echo "FAIL: $1" >&2; fails=1; }
(( rc != 0 )) || fail "exit status 0"
[[ ! -e $scratch/ran ]] || fail "the test ran without its folders"
grep -q "test-home.sh: cannot make the test's folders" "$scratch/err" ||
  fail "no message of its own: $(tail -c 300 "$scratch/err")"
[[ -z $(ls -A "$parent") ]] || fail "left behind: $(ls -A "$parent")"
(( fails == 0 )) && echo "test-home.sh: a failed mkdir stops the run"
exit "$fails"
