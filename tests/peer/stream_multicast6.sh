#!/bin/sh
# Runs inside a private network namespace (unshare -rn).  IPv6 multicast does
# not work on lo, and with both ends of a veth pair in one namespace a join on
# every interface sees each datagram twice: so the sender lives in a second
# namespace at the far end of a veth pair.  ffmpeg sends a transport stream to
# an IPv6 group while zavez (cp, then stream) receives it; ffmpeg's tee muxer
# writes the same bytes to a reference file.
# Usage: stream_multicast6.sh ZAVEZ SAMPLE WORKDIR
set -eu
zavez=$1 sample=$2 work=$3
group=ff15::5a:1
cd "$work"
ip link set lo up
ip link add va type veth peer name vb
unshare -n sleep 120 &
holder=$!
trap 'kill $holder 2>/dev/null || true' EXIT
tries=0
while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "the second namespace did not come up"; exit 1; }
  sleep 0.02
done
ip link set vb netns "$holder"
ip link set va up
ip -6 addr add fd00:5a::1/64 dev va nodad
nsenter -t "$holder" -n sh -c 'ip link set lo up && ip link set vb up && ip -6 addr add fd00:5a::2/64 dev vb nodad'

# Waits (at most 10 s) until a receiver has joined the group on va.
joined() {
  tries=0
  until grep -q "va *ff1500000000000000000000005a0001" /proc/net/igmp6; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || { echo "the receiver did not join"; return 1; }
    sleep 0.05
  done
}

send() {
  nsenter -t "$holder" -n ffmpeg -hide_banner -loglevel error -re -i "$sample" -map 0 -c copy -flush_packets 0 \
    -f tee "[f=mpegts]udp://[$group]:5000?pkt_size=1316|[f=mpegts]$1"
}

"$zavez" cp "udp://[$group]:5000" received.bin > cp.txt 2>&1 &
receiver=$!
joined
send reference.ts
sleep 0.5
kill -INT $receiver
status=0
wait $receiver || status=$?
echo "cp exit $status"

"$zavez" stream "udp://[$group]:5000" > stream.txt 2>&1 &
receiver=$!
joined
send reference2.ts
sleep 0.5
kill -INT $receiver
status=0
wait $receiver || status=$?
echo "stream exit $status"
