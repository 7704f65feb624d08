#!/bin/sh
# cp mms:// against ffmpeg's and VLC's MMS clients, each fetching the same ASF
# file from the scripted MMS server of the tests on loopback: wall time,
# processor time (user + system) and peak resident memory of the client, and
# whether each fetched the file's bytes up to the end of its Data Object.
#
# Goal: wall and processor time no worse than VLC's --demux dump, RSS under
# 8 MB.
# Usage: bench/mms.sh ZAVEZ [SECONDS of media, default 170 (about 64 MB)]
set -eu
zavez=$(readlink -f "$1")
seconds=${2:-170}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /dev/shm/zq_bench_mms.XXXXXX 2>/dev/null || mktemp -d)
chmod 755 "$work"
trap 'kill $server 2>/dev/null || true; [ -n "${ZQ_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
ffmpeg -v quiet -y -f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=44100 -t "$seconds" \
  -c:v wmv2 -b:v 8M -c:a wmav2 -b:a 128k -f asf "$work/a.wmv"
python3 - "$work/a.wmv" "$work/expect.wmv" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
h = struct.unpack_from("<Q", d, 16)[0]
open(sys.argv[2], "wb").write(d[:h + struct.unpack_from("<Q", d, h + 16)[0]])
PY
python3 "$here/tests/support/mms_server.py" "$work/a.wmv" "$work/port" "$work/log" &
server=$!
for i in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
url="127.0.0.1:$(cat "$work/port")/a.wmv"
echo "file: $(stat -c %s "$work/expect.wmv") bytes served"
printf '%-8s %8s %8s %9s  %s\n' client wall_s cpu_s rss_kb bytes

report() {  # name, time output, fetched file
  set -- "$1" $(tail -1 "$2") "$3"
  cpu=$(echo "$3 + $4" | bc)
  same=$(cmp -s "$6" "$work/expect.wmv" && echo same || echo DIFFERENT)
  printf '%-8s %8s %8s %9s  %s\n' "$1" "$2" "$cpu" "$5" "$same"
}

/usr/bin/time -f '%e %U %S %M' -o "$work/t.zavez" "$zavez" cp "mms://$url" "$work/zavez.wmv" >/dev/null 2>&1
report zavez "$work/t.zavez" "$work/zavez.wmv"

if [ -x /usr/bin/cvlc ]; then
  mkdir -m 777 "$work/vlc"
  /usr/bin/time -f '%e %U %S %M' -o "$work/t.vlc" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$work/vlc" cvlc -q --play-and-exit --demux dump --demuxdump-file "$work/vlc/o.wmv" "mmst://$url" \
    >/dev/null 2>&1 || true
  report vlc "$work/t.vlc" "$work/vlc/o.wmv"
fi

# ffmpeg's client does not stop at the end of stream: stopped once it has
# written the whole file (its wall time then includes up to 0.1 s of polling).
want=$(stat -c %s "$work/expect.wmv")
/usr/bin/time -f '%e %U %S %M' -o "$work/t.ffmpeg" ffmpeg -nostdin -v quiet -y -raw_packet_size 1 -f data \
  -i "mmst://$url" -map 0 -c copy -flush_packets 1 -f data "$work/ffmpeg.wmv" &
ff=$!
for i in $(seq 3000); do [ "$(stat -c %s "$work/ffmpeg.wmv" 2>/dev/null || echo 0)" -ge "$want" ] && break; sleep 0.1; done
# it ignores SIGTERM while it waits on the socket
for child in $(ps --ppid $ff -o pid=); do kill -9 "$child" 2>/dev/null || true; done
wait $ff 2>/dev/null || true
[ -s "$work/t.ffmpeg" ] && report ffmpeg "$work/t.ffmpeg" "$work/ffmpeg.wmv"

# Time to the first media packet: from the start of the client until its
# output holds more than the header (the ASF header and the Data Object's
# 50-byte head), polled every 5 ms.
head_bytes=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(64); print(struct.unpack_from("<Q",d,16)[0]+50)' "$work/a.wmv")
first_packet() {  # name, output file, command...
  name=$1 out=$2
  shift 2
  rm -f "$out"
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  client=$!
  first=timeout
  for i in $(seq 2000); do
    if [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -gt "$head_bytes" ]; then
      first="$(( ($(date +%s%N) - start) / 1000000 )) ms"
      break
    fi
    sleep 0.005
  done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  echo "first media packet, $name: $first"
}
first_packet zavez "$work/zavez-first.wmv" "$zavez" cp "mms://$url" "$work/zavez-first.wmv"
if [ -x /usr/bin/cvlc ]; then
  first_packet vlc "$work/vlc/first.wmv" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$work/vlc" cvlc -q --play-and-exit --demux dump --demuxdump-file "$work/vlc/first.wmv" "mmst://$url"
fi

# A server that falls silent mid-play: the client's processor time over the
# 16 s until it gives up (goal: under 20 ms).
python3 "$here/tests/support/mms_server.py" "$work/a.wmv" "$work/port2" "$work/log2" silence@mid &
silent=$!
for i in $(seq 100); do [ -f "$work/port2" ] && break; sleep 0.1; done
/usr/bin/time -f '%e %U %S %M' -o "$work/t.silent" "$zavez" cp "mms://127.0.0.1:$(cat "$work/port2")/a.wmv" \
  "$work/silent.wmv" >/dev/null 2>&1 || true
kill "$silent" 2>/dev/null || true
set -- $(tail -1 "$work/t.silent")
echo "silent server: gave up after $1 s, processor time $(echo "$2 + $3" | bc) s"
