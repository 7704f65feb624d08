#!/bin/sh
# The RTSP and HTTP sources against the reference clients, on loopback:
#   cp http://... /dev/null   against  curl -o /dev/null   (Python's http.server)
#   cp rtsp://... /dev/null   against  ffmpeg -rtsp_transport tcp -i ... -c copy -f mpegts /dev/null
#   cp rtspu://... out.ts     against  ffmpeg -rtsp_transport udp, paced at 30 Mbit/s for 20 s:
#                             CPU and the 188-byte packets missing against the file
# (GStreamer's RTSP server, unpaced, MP2T on payload type 33), each side by
# side on the same file: wall time, user and system time, peak RSS.
#
# Goal: wall time no worse than the reference, user+sys below it, RSS < 16 MB.
# cp also takes the MD5 of what it copies (about 0.33 s of the figures below
# for 225 MB; a local file copy to /dev/null takes 0.36 s of CPU in all).
# Here (release build, 225 MB, 2 cores shared, figures vary run to run with
# the machine's load): cp http:// 0.61 s wall, 0.45 s CPU, 3.2 MB RSS against
# curl 0.22 s, 0.08 s; cp rtsp:// 2.7-4.0 s wall, 0.41-0.43 s CPU, 4.5 MB RSS
# against ffmpeg 3.3-5.0 s, 0.48-0.51 s, 53 MB.  Paced UDP, 75 MB in 20 s: no
# packet missing, 0.32-0.33 s CPU (0.11 s of it the MD5), 3.2 MB RSS, against
# ffmpeg's 0.26-0.30 s; in one such run ffmpeg wrote 1,077,240 of the 74,851,072
# bytes (it lost most datagrams at 30 Mbit/s here), so its processor time covers
# far less work.  Time to the first byte from the paced server: cp 256 ms,
# ffmpeg 1048 ms.
# Usage: bench/isma.sh ZAVEZ [SECONDS of a 30 Mbit/s stream, default 60]
set -eu
zavez=$(readlink -f "$1")
seconds=${2:-60}
work=$(mktemp -d /dev/shm/zq_bench_isma.XXXXXX 2>/dev/null || mktemp -d)
pids=""
trap 'for p in $pids; do kill $p 2>/dev/null || true; done; rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t "$seconds" -c:v mpeg2video -b:v 4M \
  -muxrate 30M -f mpegts "$work/f.ts"
size=$(stat -c %s "$work/f.ts")
echo "file: $size bytes ($seconds s at 30 Mbit/s)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  i=0
  while [ $i -lt 100 ]; do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1; i=$((i + 1))
  done
  echo "server on port $1 did not start" >&2; exit 1
}
measure() {
  label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || echo "  ($label exited non-zero)"
  read -r wall user sys rss <"$work/time"
  printf '  %-28s wall %6.2f s  user %5.2f s  sys %5.2f s  cpu %5.2f s  rss %6d KiB\n' \
    "$label" "$wall" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$rss"
}

http_port=$(free_port)
(cd "$work" && exec python3 -m http.server "$http_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids="$pids $!"
wait_port "$http_port"
echo "HTTP"
measure "zavez cp http://" "$zavez" cp "http://127.0.0.1:$http_port/f.ts" /dev/null
measure "curl" curl -s -o /dev/null "http://127.0.0.1:$http_port/f.ts"

rtsp_port=$(free_port)
cat >"$work/gst.py" <<'PY'
import sys, gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
# Unpaced by default; "paced" sends at the stream's own rate (its PCR).
head = "tsparse set-timestamps=true" if sys.argv[3:] == ["paced"] else \
    "capsfilter caps=video/mpegts,systemstream=true,packetsize=188"
factory.set_launch("( filesrc location=%s ! %s ! rtpmp2tpay name=pay0 pt=33 )" % (sys.argv[2], head))
server.get_mount_points().add_factory("/s", factory)
server.attach(None)
GLib.MainLoop().run()
PY
/usr/bin/python3 "$work/gst.py" "$rtsp_port" "$work/f.ts" >/dev/null 2>&1 &
pids="$pids $!"
wait_port "$rtsp_port"
echo "RTSP over TCP (unpaced)"
measure "zavez cp rtsp://" "$zavez" cp "rtsp://127.0.0.1:$rtsp_port/s" /dev/null
measure "ffmpeg -rtsp_transport tcp" ffmpeg -v error -nostdin -rtsp_transport tcp -i "rtsp://127.0.0.1:$rtsp_port/s" \
  -map 0 -c copy -f mpegts -y /dev/null

# UDP, paced: 20 s of the file at its own rate.
head -c $((30000000 / 8 * 20 / 188 * 188)) "$work/f.ts" >"$work/p.ts"
paced_size=$(stat -c %s "$work/p.ts")
udp_port=$(free_port)
/usr/bin/python3 "$work/gst.py" "$udp_port" "$work/p.ts" paced >/dev/null 2>&1 &
pids="$pids $!"
wait_port "$udp_port"
echo "RTSP over UDP (paced, $paced_size bytes)"
measure "zavez cp rtspu://" "$zavez" cp "rtspu://127.0.0.1:$udp_port/s" "$work/z.ts"
echo "  missing packets: $(( (paced_size - $(stat -c %s "$work/z.ts" 2>/dev/null || echo 0)) / 188 ))"
measure "ffmpeg -rtsp_transport udp" ffmpeg -v error -nostdin -rtsp_transport udp -i "rtsp://127.0.0.1:$udp_port/s" \
  -map 0 -c copy -f mpegts -y "$work/f2.ts"
echo "  ffmpeg wrote $(stat -c %s "$work/f2.ts" 2>/dev/null || echo 0) bytes (remuxed)"

# Time to the first byte of media: each client writes into a FIFO whose
# reader stamps the first byte it gets (paced server, RTSP over TCP).
first_byte() {
  label=$1; shift
  rm -f "$work/fifo" "$work/first"
  mkfifo "$work/fifo"
  start=$(date +%s%N)
  python3 -c 'import os,sys,time
f=open(sys.argv[1],"rb",buffering=0); f.read(1)
open(sys.argv[2],"w").write(str((time.time_ns()-int(sys.argv[3]))//1000000))
while f.read(65536): pass' "$work/fifo" "$work/first" "$start" &
  reader=$!
  "$@" >/dev/null 2>&1 &
  client=$!
  i=0
  while [ $i -lt 1000 ] && [ ! -s "$work/first" ]; do sleep 0.005; i=$((i + 1)); done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  kill "$reader" 2>/dev/null || true
  wait "$reader" 2>/dev/null || true
  echo "  $label: $(cat "$work/first" 2>/dev/null || echo '>5000') ms to the first byte"
}
echo "Time to the first byte (RTSP over TCP, paced)"
first_byte "zavez cp rtsp://" "$zavez" cp "rtsp://127.0.0.1:$udp_port/s" "$work/fifo"
first_byte "ffmpeg -rtsp_transport tcp" ffmpeg -v error -nostdin -rtsp_transport tcp -i "rtsp://127.0.0.1:$udp_port/s" \
  -map 0 -c copy -f mpegts -flush_packets 1 -y "$work/fifo"
