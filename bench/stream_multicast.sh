#!/bin/sh
# Multicast intake: 100 Mbit/s of 1316-byte datagrams for 10 s to a group in a
# private network namespace, received at the same time by `zavez cp` and by
# socat (both write a file).  Prints the bytes each got against the bytes sent
# and the CPU time each used; then the CPU of an idle `zavez stream` on a group
# nobody sends to.
# Usage: bench/stream_multicast.sh ZAVEZ [SECONDS]
set -eu
if [ -z "${ZQ_BENCH_NS:-}" ]; then
  ZQ_BENCH_NS=1 exec unshare -rn sh "$0" "$@"
fi
zavez=$1 seconds=${2:-10}
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
work=$(mktemp -d /dev/shm/zq_bench_mc.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
# CPU time in nanoseconds, summed over the threads of a process: the run
# time in /proc/<pid>/task/<tid>/schedstat is exact, where utime and stime
# of /proc/<pid>/stat come in ticks of 10 ms (too coarse to compare two
# receivers that each use well under a second).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ns += $1} END {printf "%d", ns}'; }
seconds_of() { echo "$1" | awk '{printf "%.3f s", $1 / 1e9}'; }

"$zavez" cp udp://239.1.1.1:5000 "$work/zavez.bin" > "$work/cp.txt" 2>&1 &
zq=$!
socat -u UDP4-RECV:5000,reuseaddr,ip-add-membership=239.1.1.1:127.0.0.1,rcvbuf=1048576 OPEN:"$work/socat.bin",creat,trunc &
so=$!
sleep 0.5
python3 - "$seconds" > "$work/sent.txt" <<'PY'
import socket, sys, time
seconds = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
payload = bytearray(1316)
interval = 1316 * 8 / 100e6          # one datagram every 105.28 us
batch = 10                           # sent back to back, then sleep to the next deadline
start = time.monotonic()
count = int(seconds / interval)
sent = 0
while sent < count:
    for _ in range(min(batch, count - sent)):
        payload[0:4] = sent.to_bytes(4, "little")
        s.sendto(payload, ("239.1.1.1", 5000))
        sent += 1
    due = start + sent * interval
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
print(sent * 1316, time.monotonic() - start)
PY
sleep 0.5
zq_cpu=$(cpu_ns $zq)
so_cpu=$(cpu_ns $so)
# The intake alone: the service thread that receives and queues datagrams
# (named after its service), apart from the consumer that writes and digests.
zq_intake=$(for t in /proc/$zq/task/*; do
  [ "$(cat "$t/comm")" = stream_udp ] && awk '{print $1}' "$t/schedstat"; done | awk '{ns += $1} END {printf "%d", ns}')
kill -INT $zq
kill -TERM $so
wait $zq || true
wait $so || true
read -r sent_bytes sent_seconds < "$work/sent.txt"
zq_bytes=$(stat -c %s "$work/zavez.bin")
so_bytes=$(stat -c %s "$work/socat.bin")
echo "sent:  $sent_bytes bytes in $sent_seconds s"
echo "zavez: $zq_bytes bytes, lost $((sent_bytes - zq_bytes)), cpu $(seconds_of "$zq_cpu")"
echo "socat: $so_bytes bytes, lost $((sent_bytes - so_bytes)), cpu $(seconds_of "$so_cpu")"
echo "zavez intake thread alone: cpu $(seconds_of "$zq_intake")"
echo "$zq_cpu $so_cpu $zq_intake" | awk '{printf "cpu ratio zavez/socat: %.3f (intake alone %.3f)\n", $1 / $2, $3 / $2}'

"$zavez" stream udp://239.1.1.2:5002 > /dev/null 2>&1 &
idle=$!
sleep 5
idle_cpu=$(cpu_ns $idle)
kill -INT $idle
wait $idle || true
echo "idle zavez stream: $(echo "$idle_cpu" | awk '{printf "%.4f s of cpu in 5 s (%.2f%% of a core)", $1/1e9, $1/1e9/5*100}')"
