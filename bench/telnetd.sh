#!/bin/bash
# The telnet daemon beside busybox telnetd, both in one private network, pid
# and mount namespace, driven by the same scripted client:
#   - throughput of `cat` of a 50 MB file (goal: at least 0.8x busybox's),
#   - keystroke echo p50 and p99 (goal: at most 1.5x busybox's),
#   - wake-ups of the daemon a second with 10 idle sessions (goal: at most 1),
#   - resident memory each session adds to the daemon (goal: 2 x buffer + 16 KB).
# Figures are medians over the rounds.  Usage:
#   bench/telnetd.sh path/to/zavez [rounds, default 3]
set -euo pipefail
ZAVEZ=$(readlink -f "${1:?usage: $0 path/to/zavez [rounds]}")
ROUNDS=${2:-3}
BUSYBOX=$(command -v busybox)
WORK=$(mktemp -d /tmp/zq_telnetd_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export ZAVEZ ROUNDS BUSYBOX WORK
cat > "$WORK/client.py" <<'EOF'
import os, socket, statistics, subprocess, sys, time

zavez, busybox, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
big = os.path.join(work, "big")
with open(big, "wb") as f:
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789abcdefghijklmnopqrstuvwxy\n")
    f.write(line * (50 * 1000 * 1000 // len(line)))
size = os.path.getsize(big)

class Session:
    def __init__(self, port):
        end = time.monotonic() + 5
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.02)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seen = b""
        self.until(b"# ")
        self.seen = b""

    def until(self, want, limit=30):
        end = time.monotonic() + limit
        while want not in self.seen:
            if time.monotonic() > end:
                raise RuntimeError("timed out waiting for %r, saw %r" % (want, self.seen[-200:]))
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("closed")
            self.seen += chunk
            if len(self.seen) > 1 << 16:
                self.seen = self.seen[-4096:]

    def send(self, data):
        self.s.sendall(data)

def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])

def switches(pid):
    n = 0
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("voluntary_ctxt_switches") or l.startswith("nonvoluntary_ctxt_switches"):
                n += int(l.split()[1])
    return n

def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")

# MB/s of the cat, and the processor time the daemon spent on it: a busy
# machine moves the first a lot, the second little.
def throughput(port, pid):
    s = Session(port)
    s.send(b"stty -echo; echo rea''dy\r\n")
    s.until(b"ready\r\n")
    s.until(b"# ")
    s.seen = b""
    cpu = cpu_ms(pid)
    start = time.monotonic()
    s.send(b"cat " + big.encode() + b"; echo E''ND\r\n")
    got = 0
    tail = b""
    while True:
        chunk = s.s.recv(1 << 16)
        if not chunk:
            raise RuntimeError("closed during cat")
        got += len(chunk)
        tail = (tail + chunk)[-64:]
        if b"END\r\n" in tail:
            break
    elapsed = time.monotonic() - start
    cpu = cpu_ms(pid) - cpu
    s.s.close()
    return size / elapsed / 1e6, cpu

def echo_latency(port, samples=600):
    s = Session(port)
    times = []
    for batch in range(samples // 100):
        s.send(b"#")
        s.until(b"#")
        s.seen = b""
        for i in range(100):
            t = time.monotonic_ns()
            s.send(b"a")
            while b"a" not in s.seen:
                s.seen += s.s.recv(4096)
            times.append((time.monotonic_ns() - t) / 1000)
            s.seen = b""
        s.send(b"\r\n")
        s.until(b"# ")
        s.seen = b""
    s.s.close()
    times.sort()
    return times[len(times) // 2], times[len(times) * 99 // 100]

def idle_and_memory(port, pid):
    before = rss_kb(pid)
    sessions = [Session(port) for i in range(10)]
    time.sleep(1)
    after = rss_kb(pid)
    s0 = switches(pid)
    t0 = time.monotonic()
    time.sleep(5)
    wakeups = (switches(pid) - s0) / (time.monotonic() - t0)
    for s in sessions:
        s.s.close()
    return wakeups, (after - before) / 10

def start(name, port):
    if name == "zavez":
        argv = [zavez, "telnetd", "-p", str(port), "-f", "", "-l", "/bin/sh"]
    else:
        argv = [busybox, "telnetd", "-F", "-p", str(port), "-b", "127.0.0.1", "-l", "/bin/sh"]
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    Session(port).s.close()  # up and serving
    time.sleep(0.3)
    return p

# Both daemons serve side by side and the rounds alternate between them, so
# that a busy machine weighs on both alike.
names = ("busybox", "zavez")
ports = {"busybox": 2401, "zavez": 2402}
procs = {name: start(name, ports[name]) for name in names}
mbs = {name: [] for name in names}
cpus = {name: [] for name in names}
p50s = {name: [] for name in names}
p99s = {name: [] for name in names}
for r in range(rounds):
    for name in names:
        mb, cpu = throughput(ports[name], procs[name].pid)
        mbs[name].append(mb)
        cpus[name].append(cpu)
        p50, p99 = echo_latency(ports[name])
        p50s[name].append(p50)
        p99s[name].append(p99)
results = {}
for name in names:
    wake, per_session = idle_and_memory(ports[name], procs[name].pid)
    procs[name].terminate()
    procs[name].wait(5)
    results[name] = (statistics.median(mbs[name]), statistics.median(cpus[name]), statistics.median(p50s[name]),
                     statistics.median(p99s[name]), wake, per_session)
    print("%-8s cat %6.1f MB/s (daemon CPU %4d ms)  echo p50 %6.1f us  p99 %7.1f us  idle %4.2f wake-ups/s  "
          "%5.1f KB RSS/session" % ((name,) + results[name]))
b, z = results["busybox"], results["zavez"]
print("ratios   cat %.2fx (goal >= 0.8), daemon CPU %.2fx  echo p50 %.2fx  p99 %.2fx (goal <= 1.5)  idle %.2f/s "
      "(goal <= 1)  RSS/session %.1f KB (goal <= %.1f KB)" %
      (z[0] / b[0], z[1] / max(b[1], 1), z[2] / b[2], z[3] / b[3], z[4], z[5], (2 * 2048 + 16384) / 1024))
EOF
exec unshare -rnmpf --mount-proc bash -c '
set -euo pipefail
ip link set lo up
/usr/bin/python3 "$WORK/client.py" "$ZAVEZ" "$BUSYBOX" "$WORK" "$ROUNDS"
'
