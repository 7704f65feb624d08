#!/bin/sh
# Two more FTP figures, one run each (ratios matter on a loaded machine):
#  1. kvf against plain: the same file from vsftpd with `cftp`, once plainly
#     and once through the scripted kvf front of the tests (enciphered
#     command connection, plain data), alternating; wall and CPU of each.
#  2. Pacing: `cftp -bitrate 8000000` and lftp with net:limit-rate 1000000,
#     each fetching 12 MB; the bytes that arrived in every second after the
#     first, and how far the worst second strays from 1 MB.
#   bench/ftp_more.sh [path/to/zavez] [MiB for kvf] [runs]
# Needs root (vsftpd), python3 with cryptography, lftp.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
zavez=${1:-$here/build/release/zavez}
mib=${2:-256}
runs=${3:-3}
[ -x "$zavez" ] || { echo "ftp: no zavez at $zavez" >&2; exit 2; }
zavez=$(cd "$(dirname "$zavez")" && pwd)/$(basename "$zavez")
for tool in lftp python3; do
  command -v $tool > /dev/null || { echo "ftp: $tool missing" >&2; exit 2; }
done
. "$here/bench/ftp_common.sh"
ftp_bench_start ftp-more
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
head -c 12000000 /dev/urandom > "$work/root/paced.bin"
chmod 644 "$work/root/big.bin" "$work/root/paced.bin"
# The kvf front as the tests use it, taken from their helper.
sed -n '/k_kvf_front = R"PY(/,/^)PY";/p' "$here/tests/support/ftp_peers.h" | sed '1d;$d' > "$work/kvf_front.py"
kport=$(free_port)
python3 "$work/kvf_front.py" "$kport" "$port" 0 normal > /dev/null 2>&1 &
pids="$pids $!"
sleep 1
want=$(md5sum < "$work/root/big.bin")

run() { measure "%e %U %S" "$@"; }
: > "$work/plain"; : > "$work/kvf"
i=0
while [ $i -lt "$runs" ]; do
  run "$zavez" cftp "ftp://127.0.0.1:$port/big.bin" -passive >> "$work/plain" || exit 1
  run "$zavez" cftp "kvf://127.0.0.1:$kport/big.bin" >> "$work/kvf" || exit 1
  i=$((i + 1))
done
python3 - "$work" "$mib" << 'EOF'
import statistics, sys
work, mib = sys.argv[1], sys.argv[2]
def load(name):
    rows = [list(map(float, l.split())) for l in open("%s/%s" % (work, name)) if l.strip()]
    return [statistics.median(c) for c in zip(*rows)]
pw, pc = load("plain")
kw, kc = load("kvf")
print("%s MiB from vsftpd, median of runs: plain wall %.2f s cpu %.2f s; kvf wall %.2f s cpu %.2f s (%.2fx, %.2fx)"
      % (mib, pw, pc, kw, kc, kw / pw, kc / pc if pc > 0 else 0))
EOF

# Pacing: the sampler counts the bytes in the out folder every second from
# half a second after the first byte on (cftp writes under a temporary name, lftp to the target).
sample() {
  name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  (cd "$work/out" && "$@" > /dev/null 2>&1) &
  job=$!
  python3 - "$work/out" "$name" << 'EOF'
import os, sys, time
folder, name = sys.argv[1], sys.argv[2]
def size():
    total = 0
    for f in os.listdir(folder):
        try:
            total += os.stat(os.path.join(folder, f)).st_size
        except OSError:
            pass
    return total
start = time.monotonic()
while size() == 0 and time.monotonic() - start < 10:
    time.sleep(0.005)
# Samples half-way between the client's once-a-second grants, so a grant
# landing a millisecond late is not counted in the wrong second.
t0 = time.monotonic()
time.sleep(0.5)
counts, last = [], size()
tick = t0 + 0.5
while last < 12000000 and tick - t0 < 30:
    tick += 1.0
    time.sleep(max(0, tick - time.monotonic()))
    now = size()
    counts.append(now - last)
    last = now
steady = counts[1:-1] if len(counts) > 2 else counts  # after the first, the last is a remainder
worst = max(abs(c - 1000000) / 1e4 for c in steady) if steady else 0
print("%-5s per second (kB): %s  worst after the first: %.1f%%"
      % (name, " ".join(str(c // 1000) for c in counts), worst))
EOF
  wait "$job" || { echo "ftp: failed: $*" >&2; exit 1; }
}
sample cftp "$zavez" cftp "ftp://127.0.0.1:$port/paced.bin" -passive -bitrate 8000000
sample lftp lftp -c "set net:limit-rate 1000000; open ftp://127.0.0.1:$port; get paced.bin"
