#!/usr/bin/env bash
# Start-up cost: `zavez true` against `busybox true`, in one hyperfine run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/release/zavez}
busybox=$(command -v busybox || echo /bin/busybox)
hyperfine -N --warmup 50 --runs 2000 --export-json /tmp/zavez-startup.json \
  "$bin true" "$busybox true" >/dev/null
python3 - <<'PY'
import json
r = json.load(open('/tmp/zavez-startup.json'))['results']
z, b = r[0]['mean'], r[1]['mean']
print(f"zavez true {z*1e6:.0f} us, busybox true {b*1e6:.0f} us, ratio {z/b:.2f}")
PY
