#!/bin/sh
# Transport stream casting side by side: CBR recordings at 2.5 and 20 Mbit/s
# are cast to a loopback receiver that takes each datagram's arrival time from
# the kernel (SO_TIMESTAMPNS), by `zavez tscast` (default parts and 1316-byte
# parts), by tsplay (tstools, when installed) and by `ffmpeg -re`, one after
# the other in the same run.  For each sender: datagrams and bytes received,
# PCR arrival error p50/p99 (each PCR's arrival against its own clock, the
# median offset removed), drift between the first and last 5 s, CPU share of
# one core and peak RSS of the sender.  BUSY=1 keeps every core busy with
# spinning shells meanwhile.  RATES="20000" casts only the named rates (kbit/s)
# and ONLY=zavez only the senders whose name starts with that word.
# Usage: bench/tscast.sh ZAVEZ [SECONDS]
set -eu
zavez=$1 seconds=${2:-60}
work=$(mktemp -d)
busy_pids=""
cleanup() {
  for p in $busy_pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rates=${RATES:-2500 20000}
for rate in $rates; do
  video=$((rate * 7 / 10))
  ffmpeg -loglevel error -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=sample_rate=48000 \
    -t "$seconds" -c:v mpeg2video -g 12 -b:v "${video}k" -minrate "${video}k" -maxrate "${video}k" \
    -bufsize "$((video / 2))k" -c:a mp2 -b:a 128k -muxrate "${rate}k" -f mpegts "$work/cbr_$rate.ts"
done

if [ "${BUSY:-0}" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy_pids="$busy_pids $!"
  done
  echo "every core busy ($(nproc) spinning shells)"
fi

python3 - "$zavez" "$work" "$rates" "${ONLY:-}" <<'PY'
import os, socket, struct, subprocess, sys, time, shutil

zavez, work, rates, only = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4]
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

def receive(command):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    # GNU time measures the sender alone: this receiver's own memory would
    # count in a child's peak RSS before it execs.
    measure = os.path.join(work, "time.txt")
    argv = ["/usr/bin/time", "-f", "%M %U %S", "-o", measure] + [a.replace("PORT", str(port)) for a in command]
    started = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.settimeout(0.2)
    arrivals = []
    ended = None
    usage = None
    while True:
        if ended is None:
            pid, _, rusage = os.wait4(child.pid, os.WNOHANG)
            if pid != 0:
                ended, usage = time.monotonic(), rusage
        try:
            data, ancillary, _, _ = s.recvmsg(70000, 64)
        except socket.timeout:
            if ended is not None and time.monotonic() - ended > 1.0:
                break
            continue
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = sec + nsec / 1e9
        arrivals.append((stamp, data))
    child.returncode = 0  # reaped above
    wall = ended - started
    s.close()
    with open(measure) as f:
        rss, user, system = f.read().split()[-3:]
    return arrivals, (int(rss), float(user) + float(system)), wall

def pcr_errors(arrivals):
    pid = None
    points = []
    for stamp, data in arrivals:
        for at in range(0, len(data) - 187, 188):
            p = data[at:at + 188]
            if p[0] != 0x47 or not (p[3] & 0x20) or p[4] < 7 or not (p[5] & 0x10):
                continue
            this = ((p[1] & 0x1F) << 8) | p[2]
            if pid is None:
                pid = this
            if this != pid:
                continue
            base = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
            ext = ((p[10] & 1) << 8) | p[11]
            points.append((stamp, (base * 300 + ext) / 27e6))
    if len(points) < 10:
        return None
    t0, c0 = points[0]
    errors = [((t - t0) - (c - c0), t - t0) for t, c in points]
    ordered = sorted(e for e, _ in errors)
    median = ordered[len(ordered) // 2]
    spread = sorted(abs(e - median) for e, _ in errors)
    def pct(q):
        return spread[min(len(spread) - 1, int(q * len(spread)))] * 1000
    span = errors[-1][1]
    first = [e for e, t in errors if t <= 5]
    last = [e for e, t in errors if t >= span - 5]
    drift = (sum(last) / len(last) - sum(first) / len(first)) * 1000
    return pct(0.5), pct(0.99), drift, len(points)

senders = [
    ("zavez tscast", [zavez, "tscast", "FILE", "-target", "127.0.0.1:PORT", "-debug", "0"]),
    ("zavez tscast 1316", [zavez, "tscast", "FILE", "-target", "127.0.0.1:PORT", "-debug", "0", "-packet_size", "1316"]),
]
if shutil.which("tsplay"):
    senders.append(("tsplay", ["tsplay", "FILE", "127.0.0.1:PORT"]))
senders.append(("ffmpeg -re", ["ffmpeg", "-loglevel", "error", "-re", "-i", "FILE", "-c", "copy", "-f", "mpegts",
                               "udp://127.0.0.1:PORT?pkt_size=1316"]))
senders = [s for s in senders if s[0].startswith(only)]

print("%-18s %-7s %9s %11s %8s %8s %8s %7s %7s %8s" % ("sender", "rate", "datagrams", "bytes", "p50 ms", "p99 ms",
                                                     "drift ms", "PCRs", "CPU %", "RSS KiB"))
for rate in rates:
    path = os.path.join(work, "cbr_%s.ts" % rate)
    size = os.path.getsize(path)
    for name, command in senders:
        arrivals, usage, wall = receive([a.replace("FILE", path) for a in command])
        got = sum(len(d) for _, d in arrivals)
        result = pcr_errors(arrivals)
        rss, cpu_s = usage
        cpu = cpu_s / wall * 100
        if result is None:
            print("%-18s %-7s %9d %11d   (too few PCRs)" % (name, rate + "k", len(arrivals), got))
            continue
        p50, p99, drift, count = result
        print("%-18s %-7s %9d %11d %8.2f %8.2f %8.2f %7d %7.1f %8d" % (name, rate + "k", len(arrivals), got, p50, p99,
                                                                      drift, count, cpu, rss))
    print("%-18s %-7s %9s %11d (file)" % ("", rate + "k", "", size))
PY
