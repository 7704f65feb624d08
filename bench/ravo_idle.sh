#!/bin/bash
# Idle processor time of a ravo server and a ravo client (test mode, so the
# clock is never set) talking over multicast in a private network namespace.
# Goal: each under 1% of one core.  Usage:
#   bench/ravo_idle.sh path/to/zavez [seconds, default 20]
set -euo pipefail
ZAVEZ=$(readlink -f "${1:?usage: $0 path/to/zavez [seconds]}")
SECONDS_RUN=${2:-20}
export ZAVEZ SECONDS_RUN
exec unshare -rn bash -c '
set -euo pipefail
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
"$ZAVEZ" ravo server -debug_level 0 -target 239.77.7.7:17777 >/dev/null 2>&1 &
SERVER=$!
"$ZAVEZ" ravo client -test -debug_level 0 -target 239.77.7.7:17777 >/dev/null 2>&1 &
CLIENT=$!
trap "kill $SERVER $CLIENT 2>/dev/null; wait 2>/dev/null" EXIT
ticks() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
sleep 2
S0=$(ticks $SERVER); C0=$(ticks $CLIENT); T0=$(date +%s.%N)
sleep "$SECONDS_RUN"
S1=$(ticks $SERVER); C1=$(ticks $CLIENT); T1=$(date +%s.%N)
HZ=$(getconf CLK_TCK)
for row in "server $S0 $S1" "client $C0 $C1"; do
  set -- $row
  printf "ravo %-6s %6.3f%% of a core over %.1f s\n" "$1" \
    "$(echo "($3 - $2) / $HZ / ($T1 - $T0) * 100" | bc -l)" "$(echo "$T1 - $T0" | bc -l)"
done
'
