#!/bin/sh
# The second stand-in device gets a new host key: its sshd stops, a fresh key replaces the
# old one and sshd starts again in a mount namespace of its own (for /run/sshd). Ends once
# it listens. with-test-peers.sh copies this file beside the run's peers.env.
set -e
. "$(dirname "$0")/peers.env"
D=$T/kobo2
if [ -f "$D/pid" ]; then
  kill "$(cat "$D/pid")" 2>/dev/null || true
  for _ in $(seq 200); do ss -Hltn | grep -q " $KOBO2_IP:22 " || break; sleep 0.05; done
fi
rm -f "$D/host_key" "$D/host_key.pub"
ssh-keygen -q -t ed25519 -N '' -C kobo2-host -f "$D/host_key"
setsid unshare --mount --propagation private -- /bin/sh -c \
  'mount -t tmpfs -o mode=0755 kobo2-run /run && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' \
  sh "$D/sshd_config" </dev/null >>"$D/sshd.log" 2>&1 &
echo $! >"$D/pid"
for _ in $(seq 200); do ss -Hltn | grep -q " $KOBO2_IP:22 " && exit 0; sleep 0.05; done
echo "kobo2 sshd does not listen" >&2; exit 1
