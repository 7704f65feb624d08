#!/bin/sh
# Downloads one file (1 GiB by default) from vsftpd over loopback into tmpfs
# with `cftp`, with `cp ftp://` and with `curl -o`, alternating, and prints
# the median wall and CPU time of each, their ratios to curl and peak RSS.
#   bench/ftp.sh [path/to/zavez] [MiB] [runs]
# Needs root (vsftpd) and a tmpfs at /dev/shm.  cp also computes the MD5 of
# what it copies (about 1.3 s of CPU per GiB here, on a thread of its own),
# which curl does not: cp's wall time cannot drop below the MD5's, and its
# CPU time is about curl's plus the MD5's.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
zavez=${1:-$here/build/release/zavez}
mib=${2:-1024}
runs=${3:-5}
[ -x "$zavez" ] || { echo "ftp: no zavez at $zavez" >&2; exit 2; }
zavez=$(cd "$(dirname "$zavez")" && pwd)/$(basename "$zavez")  # the runs start in another folder
. "$here/bench/ftp_common.sh"
ftp_bench_start ftp-bench
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
chmod 644 "$work/root/big.bin"
sleep 1
url=ftp://127.0.0.1:$port/big.bin  # curl's default is passive (EPSV, then PASV)
want=$(md5sum < "$work/root/big.bin")

# One run: "wall_s cpu_s rss_kb" of the command, the file checked afterwards.
run() { measure "%e %U %S %M" "$@"; }

: > "$work/curl" ; : > "$work/cftp" ; : > "$work/cp" ; : > "$work/curlmd5"
i=0
while [ $i -lt "$runs" ]; do
  # A failed or wrong download ends the whole run.
  run curl -s -o big.bin "$url" >> "$work/curl" || exit 1
  run "$zavez" cftp "$url" -passive >> "$work/cftp" || exit 1
  run "$zavez" cp "ftp@passive://127.0.0.1:$port/big.bin" big.bin >> "$work/cp" || exit 1
  # What a user who wants cp's digest too would run instead.
  run sh -c 'curl -s "$1" | tee big.bin | md5sum' sh "$url" >> "$work/curlmd5" || exit 1
  i=$((i + 1))
done

python3 - "$work" "$mib" << 'EOF'
import statistics, sys
work, mib = sys.argv[1], sys.argv[2]
def load(name):
    rows = [list(map(float, l.split())) for l in open("%s/%s" % (work, name)) if l.strip()]
    return [statistics.median(c) for c in zip(*rows)], max(r[2] for r in rows)
(cw, cc, _), crss = load("curl")
print("%s MiB from vsftpd over loopback into tmpfs, median of runs" % mib)
print("%-6s wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MiB" % ("curl", cw, cc, crss / 1024))
for name in ("cftp", "cp"):
    (w, c, _), rss = load(name)
    print("%-6s wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MiB  (wall %.2fx, cpu %.2fx curl)"
          % (name, w, c, rss / 1024, w / cw, c / cc if cc > 0 else 0))
(mw, mc, _), mrss = load("curlmd5")
(pw, pc, _), _ = load("cp")
print("%-6s wall %6.2f s  cpu %6.2f s  (curl | tee | md5sum; cp against it: wall %.2fx, cpu %.2fx)"
      % ("c+md5", mw, mc, pw / mw, pc / mc if mc > 0 else 0))
EOF
