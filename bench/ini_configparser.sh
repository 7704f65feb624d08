#!/bin/sh
# Times python's configparser (strict=False, interpolation=None) on the same
# 16 MiB text bench/ini.cpp parses, then runs that benchmark on the same file
# when its program is given, and prints the ratios.
#   bench/ini_configparser.sh [build/<dir>/bench/bench_ini]
set -eu
bench=${1:-}
file=$(mktemp /tmp/zavez_ini_bench.XXXXXX)
trap 'rm -f "$file"' EXIT INT TERM

python3 - "$file" <<'PY'
import configparser, sys, time
size = 16 << 20
parts, total, section = [], 0, 0
while True:
    block = ["[section%d]\n" % section]
    for j in range(16):
        if j % 4 == 0:
            block.append("key%d = value %d of section %d\n" % (j, j, section))
        elif j % 4 == 1:
            block.append("name%d = \"quoted, with commas\" ; comment\n" % j)
        elif j % 4 == 2:
            block.append("# comment line %d\n" % j)
        else:
            block.append("path%d = /usr/share/zavez/%d/%d.conf\n" % (j, section, j))
    block = "".join(block)
    if total + len(block) > size:
        break
    parts.append(block)
    total += len(block)
    section += 1
text = "".join(parts)
with open(sys.argv[1], "w") as out:
    out.write(text)
best = None
for _ in range(3):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    start = time.perf_counter()
    parser.read_string(text)
    took = time.perf_counter() - start
    best = took if best is None or took < best else best
print("configparser: %.2f MiB in %.0f ms (%d sections), %.1f MiB/s"
      % (len(text) / 2**20, best * 1000, len(parser.sections()), len(text) / 2**20 / best))
with open(sys.argv[1] + ".ms", "w") as out:
    out.write("%f\n" % (best * 1000))
PY
python_ms=$(cat "$file.ms")
rm -f "$file.ms"

if [ -n "$bench" ]; then
    ZAVEZ_INI_BENCH_FILE="$file" "$bench" --benchmark_filter='parse_in_pieces/size:16777216' \
        --benchmark_format=csv 2>/dev/null |
    awk -F, -v py="$python_ms" '
        /^"parse_in_pieces/ {
            name = $1; gsub(/"/, "", name); ms = $3
            printf "%-45s %9.1f ms   %6.1fx faster than configparser\n", name, ms, py / ms
        }'
fi
