#!/bin/bash
# "start|stop|freeze|thaw" for the maker's web site stand-in: serve, stop serving, or keep
# accepting connections without ever answering. with-test-peers.sh copies this file beside
# the run's peers.env and site-server.py.
here=$(dirname "$0")
. "$here/peers.env"
W=$T/site
listening() { ss -Hltn | awk -v a="$SITE_IP:443" '$4 == a { f = 1 } END { exit !f }'; }
pid() { cat "$W/pid" 2>/dev/null; }
case "${1:-}" in
  start)
    listening && exit 0
    "$PY" "$here/site-server.py" "$W/root" "$W/site.pem" "$W/site.key" "$SITE_IP" </dev/null >>"$W/server.log" 2>&1 &
    echo $! >"$W/pid"
    for _ in $(seq 200); do listening && exit 0; sleep 0.05; done ;;
  stop)
    p=$(pid); [ -n "$p" ] && { kill -CONT "$p"; kill -TERM "$p"; } 2>/dev/null; rm -f "$W/pid"
    for _ in $(seq 200); do listening || exit 0; sleep 0.05; done ;;
  freeze) kill -STOP "$(pid)" && exit 0 ;;
  thaw) kill -CONT "$(pid)" && exit 0 ;;
  *) echo "usage: $0 start|stop|freeze|thaw" >&2; exit 2 ;;
esac
echo "site-ctl: $1 did not complete" >&2; exit 1
