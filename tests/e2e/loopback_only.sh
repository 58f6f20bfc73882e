#!/usr/bin/env bash
# Runs a command where the network ends at this machine:
#
#   loopback_only.sh COMMAND [ARGS...]
#
# in a network namespace of its own that holds only the loopback interface,
# for clients that know how to reach remote servers and login providers.
# Where this machine cannot make one (no user namespaces, no `ip`), it says
# so and runs COMMAND as it is; the clients' own settings then keep them on
# loopback.
set -uo pipefail

ip=$(PATH=$PATH:/usr/sbin:/sbin command -v ip)
if [[ -n $ip ]] && unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user -- bash -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
fi
echo "loopback_only.sh: cannot make a network namespace here; running without one"
exec "$@"
