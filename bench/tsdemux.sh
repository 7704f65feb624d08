#!/bin/bash
# Processor time and peak memory of `zavez tsdemux` on a broadcast-like
# transport stream (720p MPEG-2 video at 14 Mbit/s with MP2 audio, muxed at a
# constant 16 Mbit/s, 100 s, about 200 MB), against ffmpeg reading the same
# file: demultiplexing alone (`-map 0 -c copy -f null -`), and writing the
# video and audio elementary streams (`-v`/`-a` against two ffmpeg outputs);
# also tsdemux writing every packet (`-t`).  The file is made here in a
# temporary folder and read from the page cache; each command runs three
# times, each without the outputs of the last, and the least processor time
# (and the least elapsed time, a check on machines whose processor accounting
# is coarse) counts.  Goal: ratios at most 0.5, peak
# memory at most 8 MB with and without -t.
#   bench/tsdemux.sh path/to/zavez [seconds of stream, default 100]
# ZAVEZ_BENCH_TS=file reads that file instead of making one.
set -euo pipefail
ZAVEZ=$(readlink -f "${1:?usage: $0 path/to/zavez [seconds]}")
LENGTH=${2:-100}
DIR=$(mktemp -d /tmp/tsdemux_bench.XXXXXX)
trap 'rm -rf "$DIR"' EXIT INT TERM
if [ -n "${ZAVEZ_BENCH_TS:-}" ]; then
  INPUT=$(readlink -f "$ZAVEZ_BENCH_TS")
else
  INPUT="$DIR/big.ts"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t "$LENGTH" \
    -c:v mpeg2video -b:v 14M -minrate 14M -maxrate 14M -bufsize 2M -c:a mp2 -muxrate 16M \
    -f mpegts "$INPUT"
fi
cat "$INPUT" >/dev/null  # into the page cache

python3 - "$ZAVEZ" "$INPUT" "$DIR" <<'PY'
import os, subprocess, sys, time
zavez, path, work = sys.argv[1], sys.argv[2], sys.argv[3]

def run(argv):
    """Processor seconds, peak resident kilobytes and elapsed seconds of one
    command.  The peak comes from GNU time (a child forked from this
    interpreter would count the interpreter's pages in its peak until the
    exec); the processor time from the rusage of GNU time's process, which
    holds its child's in microseconds where GNU time prints hundredths."""
    started = time.monotonic()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("%s failed with %d:\n%s" % (argv[0], child.returncode, err[-2000:]))
    rss = int(err.strip().splitlines()[-1])
    return usage.ru_utime + usage.ru_stime, rss, elapsed

def clear_outputs():
    for name in ("v.es", "a.es", "t.ts", "v.m2v", "a.mp2"):
        try:
            os.unlink(os.path.join(work, name))
        except FileNotFoundError:
            pass

def best(argv):
    """Every run starts without outputs, as a new recording does: a run that
    overwrote the last run's files would also pay for freeing their pages."""
    runs = []
    for _ in range(3):
        clear_outputs()
        runs.append(run(argv))
    clear_outputs()
    return min(r[0] for r in runs), max(r[1] for r in runs), min(r[2] for r in runs)

out = lambda name: os.path.join(work, name)
size = os.path.getsize(path)
rows = [
    ("demux", [zavez, "tsdemux", path, "-debug_level", "0"],
     ["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0", "-c", "copy", "-f", "null", "-"]),
    ("-v/-a", [zavez, "tsdemux", path, "-debug_level", "0", "-v", out("v.es"), "-a", out("a.es")],
     ["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-f", "mpeg2video", out("v.m2v"),
      "-map", "0:a", "-c", "copy", "-f", "mp2", out("a.mp2")]),
]
print("file %.0f MB" % (size / 1e6))
for name, ours_argv, theirs_argv in rows:
    ours, ours_rss, ours_time = best(ours_argv)
    theirs, theirs_rss, theirs_time = best(theirs_argv)
    print("%-6s zavez tsdemux cpu %6.3f s (%6.3f s elapsed) rss %5.1f MB | ffmpeg cpu %6.3f s (%6.3f s elapsed) "
          "rss %5.1f MB | ratio cpu %.2f, elapsed %.2f (goal <= 0.50)"
          % (name, ours, ours_time, ours_rss / 1024, theirs, theirs_time, theirs_rss / 1024, ours / theirs,
             ours_time / theirs_time))
trans, trans_rss, trans_time = best([zavez, "tsdemux", path, "-debug_level", "0", "-t", out("t.ts")])
print("-t     zavez tsdemux cpu %6.3f s (%6.3f s elapsed) rss %5.1f MB (rss %s 8 MB)"
      % (trans, trans_time, trans_rss / 1024, "under" if trans_rss <= 8 * 1024 else "OVER"))
PY
