#!/bin/sh
# Pacing of asfcast against `ffmpeg -re`, both casting the same ASF file to one
# receiver on a private loopback, and the processor time asfcast and an idle
# asfcapture use.
#
# The receiver takes the kernel's receive stamp of every datagram
# (SO_TIMESTAMPNS) and the send time written in each ASF data packet.  For a
# packet, departure minus send time is its stamp minus the first packet's
# stamp, minus its send time minus the first packet's send time; the figures
# are taken around the median of the first 5 s, so they show jitter; drift is
# the median of the last 5 s against the median of the first 5 s.  ffmpeg's
# output is one byte stream over many datagrams: a packet departs with the
# datagram that carries its last byte.
#
# Goal: p99 within 5 ms, no worse than ffmpeg -re, no drift, asfcast under 5 %
# of a core, asfcapture idle under 1 %.
# Usage: bench/asfcast.sh ZAVEZ [SECONDS, default 30]
set -eu
if [ -z "${ZQ_BENCH_NS:-}" ]; then
  ZQ_BENCH_NS=1 exec unshare -rn sh "$0" "$@"
fi
zavez=$(readlink -f "$1")
seconds=${2:-30}
ip link set lo up
work=$(mktemp -d /dev/shm/zq_bench_asfcast.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t "$seconds" \
  -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -f asf "$work/a.wmv"
python3 - "$zavez" "$work" <<'PY'
import os, signal, socket, statistics, struct, subprocess, sys, threading, time

zavez, work = sys.argv[1], sys.argv[2]
wmv = os.path.join(work, "a.wmv")
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

def receiver(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.1)
    return s

def record(s, got, stop):
    while not stop.is_set():
        try:
            data, ancillary, _, _ = s.recvmsg(70000, 64)
        except socket.timeout:
            continue
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = sec + nsec / 1e9
        got.append((stamp, data))

def send_time(packet):
    at = 0
    if packet[0] & 0x80:
        at = 1 + (packet[0] & 0x0F)
    flags = packet[at]
    at += 2
    width = (0, 1, 2, 4)
    at += width[(flags >> 5) & 3] + width[(flags >> 1) & 3] + width[(flags >> 3) & 3]
    return struct.unpack_from("<I", packet, at)[0]

def run(command, port):
    s = receiver(port)
    got, stop = [], threading.Event()
    t = threading.Thread(target=record, args=(s, got, stop))
    t.start()
    start = time.monotonic()
    p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    wall = time.monotonic() - start
    time.sleep(0.3)
    stop.set()
    t.join()
    s.close()
    return got, usage.ru_utime + usage.ru_stime, wall

def figures(name, packets):
    # packets: (departure stamp, send time in ms)
    if len(packets) < 10:
        print(f"{name}: only {len(packets)} packets")
        return
    t0, s0 = packets[0]
    lag = [((t - t0) - (st - s0) / 1000.0, (st - s0) / 1000.0) for t, st in packets]
    end = lag[-1][1]
    first = [d for d, at in lag if at <= 5.0]
    last = [d for d, at in lag if at >= end - 5.0]
    base = statistics.median(first)
    dev = sorted(abs(d - base) for d, _ in lag)
    p = lambda q: dev[min(len(dev) - 1, int(q * len(dev)))] * 1000
    drift = (statistics.median(last) - base) * 1000
    print(f"{name}: {len(packets)} packets over {end:.1f} s of send time; |departure - send time| "
          f"p50 {p(0.50):.2f} ms, p99 {p(0.99):.2f} ms, max {dev[-1] * 1000:.2f} ms; drift last 5 s vs first 5 s "
          f"{drift:+.2f} ms")

# asfcast: one data packet per datagram after 8 bytes of head.
got, cpu, wall = run([zavez, "asfcast", wmv, "-target", "127.0.0.1:15000", "-debug_level", "0"], 15000)
packets = [(stamp, send_time(d[8:])) for stamp, d in got if len(d) > 8]
figures("asfcast", packets)
print(f"asfcast: cpu {cpu:.3f} s in {wall:.1f} s ({cpu / wall * 100:.2f}% of a core)")

# ffmpeg -re: a byte stream; the header, the Data Object head, fixed-size packets.
got, cpu, wall = run(["ffmpeg", "-v", "error", "-re", "-i", wmv, "-c", "copy", "-flush_packets", "1", "-f", "asf",
                      "udp://127.0.0.1:15002?pkt_size=65000"], 15002)
stream, ends = b"", []
for stamp, d in got:
    stream += d
    ends.append((len(stream), stamp))
header = struct.unpack_from("<Q", stream, 16)[0]
size = struct.unpack_from("<I", stream, stream.find(bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")) + 92)[0]
packets, at, k = [], header + 50, 0
while at + size <= len(stream) and stream[at] == 0x82:
    while ends[k][0] < at + size:
        k += 1
    packets.append((ends[k][1], send_time(stream[at:at + size])))
    at += size
figures("ffmpeg -re", packets)
print(f"ffmpeg -re: cpu {cpu:.3f} s in {wall:.1f} s ({cpu / wall * 100:.2f}% of a core)")

# asfcapture waiting on a station nobody sends to.
def nsc_encode(key, data):
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{}"
    raw = b"\0" + struct.pack(">II", key, len(data)) + data
    bits = "".join(f"{b:08b}" for b in raw)
    bits += "0" * (-len(bits) % 6)
    return "02" + "".join(alphabet[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))
whole = open(wmv, "rb").read()
head = whole[:struct.unpack_from("<Q", whole, 16)[0] + 50]
nsc = os.path.join(work, "st.nsc")
with open(nsc, "w") as f:
    f.write("[Formats]\r\nFormat1=" + nsc_encode(1, head) + "\r\n")
p = subprocess.Popen([zavez, "asfcapture", "udp://127.0.0.1:15004", "-nsc", nsc, "-f", os.path.join(work, "c.wmv"),
                      "-debug_level", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total
time.sleep(1)
c0, w0 = cpu_ns(p.pid), time.monotonic()
time.sleep(10)
c1, w1 = cpu_ns(p.pid), time.monotonic()
p.send_signal(signal.SIGINT)
p.wait(10)
print(f"asfcapture idle: cpu {(c1 - c0) / 1e9:.4f} s in {w1 - w0:.1f} s ({(c1 - c0) / 1e9 / (w1 - w0) * 100:.3f}% of a core)")
PY
