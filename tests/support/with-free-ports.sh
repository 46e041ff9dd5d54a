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
# Bases below the range and above it, drawn uniformly over both, so that suites side by
# side meet on one as seldom as can be.
below=$((low > 10000 + count ? low - 10000 - count : 0))
above=$((high < 65535 - count ? 65535 - high - count : 0))
((below + above > 0)) || { echo "with-free-ports.sh: no ports outside the ephemeral range" >&2; exit 1; }
for _ in $(seq 1000); do
  pick=$(((RANDOM * 32768 + RANDOM) % (below + above)))
  if ((pick < below)); then
    base=$((10000 + pick))
  else
    base=$((high + 1 + pick - below))
  fi
  free=yes
  for ((p = base; p < base + count; ++p)); do
    [[ "$used" != *" $p "* ]] || { free=""; break; }
  done
  [ -z "$free" ] || exec "$@" "$base"
done
echo "with-free-ports.sh: no $count free consecutive ports outside the ephemeral range" >&2
exit 1
