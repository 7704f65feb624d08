#!/bin/sh
# Pops every line of a generated 90 MB text file (about 60-byte lines) through
# the byte buffer and compares the time with `wc -l` on the same file.
#   bench/buffer_line.sh [path/to/bench_buffer]
# The default binary is the Release benchmark build in build/release.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$here/build/release/bench/bench_buffer}
[ -x "$bench" ] || { echo "buffer_line: no benchmark binary at $bench" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
file=$work/lines.txt

python3 - "$file" <<'EOF'
import sys
rows = []
size = 0
i = 0
while size < 90_000_000:
    row = "%08d ftp: [MESSAGE] 226 transfer complete %s\n" % (i, "x" * (i % 17))
    rows.append(row)
    size += len(row)
    i += 1
with open(sys.argv[1], "w") as f:
    f.write("".join(rows))
EOF
lines=$(wc -l < "$file")
bytes=$(wc -c < "$file")

# Best of five for wc -l (the file is in the page cache after the first).
best=""
for _ in 1 2 3 4 5; do
  t0=$(date +%s%N)
  wc -l "$file" > /dev/null
  t1=$(date +%s%N)
  t=$(( (t1 - t0) / 1000 ))
  if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
done

json=$work/bench.json
ZQAPI_BUFFER_LINE_FILE=$file "$bench" --benchmark_filter='^BM_LineFile(To|View|ReadView)?$' --benchmark_repetitions=5 \
  --benchmark_format=json --benchmark_out="$json" > /dev/null
python3 - "$json" "$best" "$lines" "$bytes" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
def best(name):
    rs = [b for b in data["benchmarks"] if b.get("run_type") == "iteration" and b["name"] == name]
    return rs, min(b["real_time"] * scale[b["time_unit"]] for b in rs)
runs, buffer_us = best("BM_LineFile")
_, reuse_us = best("BM_LineFileTo")
_, view_us = best("BM_LineFileView")
_, read_view_us = best("BM_LineFileReadView")
counted = int(runs[0]["lines"])
wc_us = int(sys.argv[2])
print("file: %s bytes, %s lines (buffer counted %d)" % (sys.argv[4], sys.argv[3], counted))
print("wc -l:               %8.1f ms" % (wc_us / 1000))
print("zqapi_pop_buffer_line: %6.1f ms" % (buffer_us / 1000))
print("zqapi_pop_buffer_line_to: %3.1f ms" % (reuse_us / 1000))
print("zqapi_pop_buffer_line_view: %.1f ms (file mapped), %.1f ms (read in 64 KiB blocks like wc)"
      % (view_us / 1000, read_view_us / 1000))
print("ratio buffer / wc -l: %.2f (new string per line), %.2f (reused string), %.2f (views), "
      "%.2f (views, read like wc; goal <= 2.00)"
      % (buffer_us / wc_us, reuse_us / wc_us, view_us / wc_us, read_view_us / wc_us))
sys.exit(0 if counted == int(sys.argv[3]) else 1)
EOF
