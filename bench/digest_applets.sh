#!/bin/bash
# The crc, md5, base64 and dump applets against the everyday tools doing the
# same work, on files made here under /tmp and removed afterwards.  Each
# command runs three times; the best wall time counts.  Usage:
#   bench/digest_applets.sh path/to/zavez [megabytes for md5, default 512]
set -euo pipefail
ZAVEZ=${1:?usage: $0 path/to/zavez [md5 megabytes]}
MD5_MB=${2:-512}
DIR=$(mktemp -d /tmp/digest_bench.XXXXXX)
trap 'rm -rf "$DIR"' EXIT

best() {  # best wall seconds of three runs of "$@", output discarded
  local best=999999 t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    if (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}

row() {  # name bytes ours-seconds theirs-seconds theirs-name
  local mbs_ours mbs_theirs
  mbs_ours=$(echo "$2 / $3 / 1000000" | bc -l)
  mbs_theirs=$(echo "$2 / $4 / 1000000" | bc -l)
  printf '%-16s %9.0f MB/s   %-22s %9.0f MB/s   ratio %.2f\n' "$1" "$mbs_ours" "$5" "$mbs_theirs" \
    "$(echo "$4 / $3" | bc -l)"
}

head -c $((MD5_MB * 1024 * 1024)) /dev/urandom >"$DIR/big"
BIG=$((MD5_MB * 1024 * 1024))
head -c $((128 * 1024 * 1024)) "$DIR/big" >"$DIR/mid"
MID=$((128 * 1024 * 1024))
base64 -w 74 "$DIR/mid" >"$DIR/mid.b64"
MIDB64=$(stat -c %s "$DIR/mid.b64")
head -c $((32 * 1024 * 1024)) "$DIR/big" >"$DIR/small"
SMALL=$((32 * 1024 * 1024))
cat "$DIR/big" >/dev/null  # in the page cache for everyone

row "md5" $BIG "$(best "$ZAVEZ" md5 -n "$DIR/big")" "$(best md5sum "$DIR/big")" "md5sum"
ZLIB_CRC="import sys, zlib
c = 0
with open(sys.argv[1], 'rb') as f:
    while True:
        b = f.read(65536)
        if not b: break
        c = zlib.crc32(b, c)
print('%08X' % c)"
row "crc (32)" $BIG "$(best "$ZAVEZ" crc -n "$DIR/big")" "$(best /usr/bin/python3 -c "$ZLIB_CRC" "$DIR/big")" \
  "python3 zlib.crc32"
row "crc --16" $BIG "$(best "$ZAVEZ" crc -n --16 "$DIR/big")" "$(best md5sum "$DIR/big")" "(md5sum, for scale)"
row "crc --64" $BIG "$(best "$ZAVEZ" crc -n --64 "$DIR/big")" "$(best md5sum "$DIR/big")" "(md5sum, for scale)"
row "base64 encode" $MID "$(best "$ZAVEZ" base64 "$DIR/mid")" "$(best base64 -w 74 "$DIR/mid")" "base64 -w 74"
row "base64 decode" $MIDB64 "$(best "$ZAVEZ" base64 -d "$DIR/mid.b64")" "$(best base64 -d "$DIR/mid.b64")" \
  "base64 -d"
row "dump" $SMALL "$(best "$ZAVEZ" dump "$DIR/small")" "$(best xxd "$DIR/small")" "xxd"

# Memory stays bounded by the block size whatever the input size.
for applet in "md5 -n" "crc -n" "base64" "dump"; do
  rss=$( { /usr/bin/time -f '%M' "$ZAVEZ" $applet "$DIR/mid" >/dev/null; } 2>&1 | tail -1)
  printf 'peak RSS %-10s %6s KiB (input 128 MiB)\n' "$applet" "$rss"
done
