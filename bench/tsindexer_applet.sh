#!/bin/bash
# Processor time and peak memory of `zavez tsindexer` on a broadcast-like
# transport stream (720p MPEG-2 video at 14 Mbit/s with MP2 audio, muxed at a
# constant 16 Mbit/s, 100 s, about 200 MB), against ffprobe listing the video
# packets of the same file.  The file is made here in a temporary folder and
# read from the page cache; each command runs five times and the least
# processor time counts.  Goal: ratio at most 0.5, peak memory under 8 MB.
#   bench/tsindexer_applet.sh path/to/zavez [seconds of stream, default 100]
# ZAVEZ_BENCH_TS=file skips making the stream and indexes a copy of file.
set -euo pipefail
ZAVEZ=$(readlink -f "${1:?usage: $0 path/to/zavez [seconds]}")
LENGTH=${2:-100}
DIR=$(mktemp -d /tmp/tsindexer_bench.XXXXXX)
trap 'rm -rf "$DIR"' EXIT INT TERM
if [ -n "${ZAVEZ_BENCH_TS:-}" ]; then
  cp "$ZAVEZ_BENCH_TS" "$DIR/big.ts"  # made earlier; indexed here on a copy
else
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t "$LENGTH" \
    -c:v mpeg2video -b:v 14M -minrate 14M -maxrate 14M -bufsize 2M -c:a mp2 -muxrate 16M \
    -f mpegts "$DIR/big.ts"
fi
cat "$DIR/big.ts" >/dev/null  # into the page cache

python3 - "$ZAVEZ" "$DIR/big.ts" <<'PY'
import os, subprocess, sys
zavez, path = sys.argv[1], sys.argv[2]

def run(argv):
    """Processor seconds and peak resident kilobytes of one command.  GNU
    time measures: a child forked from this interpreter would count the
    interpreter's own pages in its peak until the exec."""
    out = subprocess.run(["/usr/bin/time", "-f", "%U %S %M"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        sys.exit("%s failed with %d" % (argv[0], out.returncode))
    user, system, rss = out.stderr.strip().splitlines()[-1].split()
    return float(user) + float(system), int(rss)

def best(argv):
    runs = [run(argv) for _ in range(5)]
    return min(r[0] for r in runs), max(r[1] for r in runs)

size = os.path.getsize(path)
probe = ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,pts,flags",
         "-of", "csv", path]
theirs, theirs_rss = best(probe)
# The first run appends the index; -force cuts it off and builds it again.
ours, ours_rss = best([zavez, "tsindexer", "-force", "-debug_level", "0", path])
print("file %.0f MB" % (size / 1e6))
print("zavez tsindexer  cpu %6.3f s  rss %6.1f MB" % (ours, ours_rss / 1024))
print("ffprobe packets  cpu %6.3f s  rss %6.1f MB" % (theirs, theirs_rss / 1024))
print("ratio %.2f (goal <= 0.50), rss %s 8 MB" % (ours / theirs, "under" if ours_rss < 8 * 1024 else "OVER"))
PY
