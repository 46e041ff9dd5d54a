#!/usr/bin/env bash
# with-free-ports.sh <count> <command> [args...]: runs the command with one more argument,
# the first of <count> consecutive loopback TCP ports that no socket of this machine uses,
# so that suites running side by side do not meet on a fixed port. The ports lie outside
# the kernel's ephemeral range, where no outgoing connection takes them meanwhile (the
# same rule as ServerPort.h); only an explicit bind between this check and the server's
# can still compete.
set -euo pipefail
count=$1
shift
read -r low high </proc/sys/net/ipv4/ip_local_port_range
# Every local port in use, over IPv4 and IPv6, in any state.
used=" "
for table in /proc/net/tcp /proc/net/tcp6; do
  [ -r "$table" ] || continue
  while read -r _ local _; do
    [[ "$local" == *:* ]] && used+="$((16#${local##*:})) "
  done <"$table"
done
for _ in $(seq 1000); do
  if ((low > 10000 + count && (high >= 65535 - count || RANDOM % 2 == 0))); then
    base=$((10000 + (RANDOM * 32768 + RANDOM) % (low - 10000 - count)))
  else
    base=$((high + 1 + (RANDOM * 32768 + RANDOM) % (65535 - high - count)))
  fi
  free=yes
  for ((p = base; p < base + count; ++p)); do
    [[ "$used" != *" $p "* ]] || { free=""; break; }
  done
  [ -z "$free" ] || exec "$@" "$base"
done
echo "with-free-ports.sh: no $count free consecutive ports outside the ephemeral range" >&2
exit 1
