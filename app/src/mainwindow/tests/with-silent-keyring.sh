#!/bin/bash
# with-silent-keyring.sh - run one command on a private D-Bus session bus whose Secret Service
# takes every call and never answers, like a keyring daemon that hangs.
#
#   usage:  with-silent-keyring.sh SETTINGS_CHILD CMD [ARG...]      exit status: CMD's
# SETTINGS_CHILD is app_settings_child, which owns the service's name ("silent-service").
set -uo pipefail

if [ "${1:-}" != --inside ]; then
  [ $# -gt 1 ] || { echo "usage: $0 SETTINGS_CHILD CMD [ARG...]" >&2; exit 2; }
  exec dbus-run-session -- bash "$(readlink -f "$0")" --inside "$@"
fi
shift
child=$1
shift

# The service holds the bus's output open: it is ended before the session.
"$child" silent-service </dev/null >/dev/null 2>&1 &
service=$!
ready=0
for _ in $(seq 400); do   # until the Secret Service name has an owner
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ "$ready" = 1 ]; then
  "$@"
  rc=$?
else
  echo "$0: the silent service never took the Secret Service's name" >&2
  rc=1
fi
kill "$service" 2>/dev/null
wait "$service" 2>/dev/null
exit "$rc"
