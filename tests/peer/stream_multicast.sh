#!/bin/sh
# Runs inside a private network namespace (unshare -rn): ffmpeg sends a
# transport stream to a multicast group while zavez copies the group to a
# file.  ffmpeg's tee muxer writes the same bytes to a reference file.
# Usage: stream_multicast.sh ZAVEZ SAMPLE WORKDIR MODE (udp | rtp)
set -eu
zavez=$1 sample=$2 work=$3 mode=$4
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
cd "$work"
case $mode in
  udp) url=udp://239.1.1.1:5000; out="[f=mpegts]udp://239.1.1.1:5000?pkt_size=1316&localaddr=127.0.0.1" ;;
  rtp) url=rtp://239.1.1.1:5004; out="[f=rtp_mpegts]rtp://239.1.1.1:5004?localaddr=127.0.0.1" ;;
esac
"$zavez" cp "$url" received.bin > cp.txt 2>&1 &
cp_pid=$!
sleep 0.5
ffmpeg -hide_banner -loglevel error -re -i "$sample" -map 0 -c copy -flush_packets 0 -f tee "$out|[f=mpegts]reference.ts"
sleep 0.5
kill -INT $cp_pid
wait $cp_pid
echo "cp exit $?"
