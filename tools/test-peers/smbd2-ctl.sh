#!/bin/bash
# "start|stop" for the second smbd: the first one's share and user on $SMBD2_IP:445, its own
# state in $T/samba2 (made on the first start). Waits until it listens or is gone.
# with-test-peers.sh copies this file beside the run's peers.env.
. "$(dirname "$0")/peers.env"
S=$T/samba S2=$T/samba2
listening() { ss -Hltn | awk -v a="$SMBD2_IP:445" '$4 == a { f = 1 } END { exit !f }'; }
case "${1:-}" in
  start)
    listening && exit 0
    if [ ! -f "$S2/smb.conf" ]; then
      ip addr add "$SMBD2_IP/32" dev lo 2>/dev/null
      mkdir -p "$S2"/{private,lock,state,cache,run,ncalrpc,binddns,usershares}
      sed -e "s|$S/|$S2/|g" -e "s|interfaces = $SMB_IP\$|interfaces = $SMBD2_IP|" "$S/smb.conf" >"$S2/smb.conf"
      printf '%s\n%s\n' "$SMB_PASS" "$SMB_PASS" | pdbedit -s "$S2/smb.conf" -a -u "$SMB_USER" -t >/dev/null 2>&1
    fi
    setsid smbd --foreground --no-process-group --debug-stdout -s "$S2/smb.conf" </dev/null >>"$S2/smbd.log" 2>&1 &
    for _ in $(seq 200); do listening && exit 0; sleep 0.05; done ;;
  stop)
    if [ -f "$S2/run/smbd.pid" ]; then kill -TERM -- "-$(cat "$S2/run/smbd.pid")" 2>/dev/null; rm -f "$S2/run/smbd.pid"; fi
    for _ in $(seq 200); do listening || exit 0; sleep 0.05; done ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
echo "smbd2-ctl: $1 did not complete" >&2; exit 1
