#!/bin/bash
# peers_etc_replaced_test.sh - the test peers keep their users when the machine replaces
# /etc/passwd (and group, shadow, hosts) during a run, as a package that adds a system user
# does: it writes a new file and renames it over the old one.
#
# The "machine" here is a private mount namespace whose /etc is a copy on a tmpfs, so the
# real /etc never changes. tools/with-test-peers.sh runs inside it; the check logs in to the
# share and to the device by password, the files are renamed over from outside the peers'
# namespace, and the check logs in again.
#   usage (as root):  peers_etc_replaced_test.sh        exit status 77: cannot run here
set -uo pipefail
export PATH="${PATH:-/usr/bin:/bin}:/usr/sbin:/sbin"
self=$(readlink -f "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }
bound=120   # seconds; each wait ends as soon as its event is there

# Waits until file $1 exists (0), or process $2 has ended (1) or the bound passed (1).
wait_file() {
  for _ in $(seq $((bound * 10))); do
    [ -e "$1" ] && return 0
    [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && { [ -e "$1" ]; return; }
    sleep 0.1
  done
  return 1
}

case "${1:-}" in
--check)
  # ---------- inside the peers' namespaces: log in, wait for the rename, log in again ----------
  ctl=$2
  askpass=$TEST_PEERS_DIR/askpass.sh
  printf '#!/bin/sh\necho "$TEST_KOBO_PASS"\n' >"$askpass"; chmod 700 "$askpass"
  logins() { # WHEN: says every login that failed
    local out ok=0
    out=$(smbclient "//$TEST_SMB_HOST/$TEST_SMB_SHARE" -U "$TEST_SMB_USER%$TEST_SMB_PASS" \
          -W "$TEST_SMB_DOMAIN" -c ls </dev/null 2>&1) || { echo "FAIL: $1: SMB login: $out"; ok=1; }
    # The device's login shell is BusyBox sh from its own passwd, not the machine's shell.
    out=$(SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force \
          ssh -F /dev/null -o BatchMode=no -o PreferredAuthentications=password \
              -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -o ConnectTimeout=60 \
              -o UserKnownHostsFile="$TEST_KOBO_KNOWN_HOSTS" -o StrictHostKeyChecking=yes \
              "$TEST_KOBO_USER@$TEST_KOBO_HOST" 'echo "shell $(readlink /proc/$$/exe)"' </dev/null 2>&1)
    [ "$out" = "shell /usr/bin/busybox" ] || { echo "FAIL: $1: device login: $out"; ok=1; }
    out=$(getent hosts "$TEST_SITE_HOST")
    [ "${out%% *}" = "$TEST_SITE_IP" ] || { echo "FAIL: $1: $TEST_SITE_HOST resolves to: $out"; ok=1; }
    return $ok
  }
  logins "before the rename" || exit 1
  touch "$ctl/logged-in"
  wait_file "$ctl/replaced" || fail "the files were not replaced"
  logins "after /etc/passwd, group, shadow and hosts were replaced" || exit 1
  echo "both peers answer logins after the rename"
  exit 0 ;;
--machine)
  # ---------- the stand-in machine: own /etc, the peers inside, rename from here ----------
  w=$2
  mount -t tmpfs -o mode=0755 peers-etc-test "$w" || exit 1
  mkdir "$w/etc" "$w/ctl"
  cp -a /etc/. "$w/etc" && mount --bind "$w/etc" /etc || fail "no private /etc"
  bash "${self%/*}/../with-test-peers.sh" bash "$self" --check "$w/ctl" &
  peers=$!
  fail() { echo "FAIL: $*" >&2; kill -TERM "$peers"; exit 1; }
  if wait_file "$w/ctl/logged-in" "$peers"; then
    # What useradd does: write the new file beside the old one, then rename it over.
    for f in passwd group shadow hosts; do
      cp -p "/etc/$f" "/etc/$f+" || fail "copy of /etc/$f"
      case $f in
        passwd) echo 'peers-test:x:990:990:added during the run:/nonexistent:/usr/sbin/nologin' ;;
        group)  echo 'peers-test:x:990:' ;;
        shadow) echo 'peers-test:!:19000::::::' ;;
        hosts)  echo '127.0.0.10 peers-test.example' ;;
      esac >>"/etc/$f+"
      mv -f "/etc/$f+" "/etc/$f" || fail "rename over /etc/$f"
    done
    touch "$w/ctl/replaced"
  fi
  wait "$peers"
  exit $? ;;
esac

# ---------- outside: the private namespace, and the empty mount point removed afterwards ----------
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for t in unshare smbclient ssh smbd sshd busybox; do
  command -v "$t" >/dev/null || { echo "SKIP: no $t"; exit 77; }
done
w=$(mktemp -d "${TMPDIR:-/tmp}/peers-etc.XXXXXX") || exit 1
unshare --mount --propagation private -- bash "$self" --machine "$w" </dev/null
rc=$?
rmdir "$w" 2>/dev/null || rm -rf "$w"
exit "$rc"
