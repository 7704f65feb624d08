# Shared by the FTP benchmarks (sourced): an anonymous vsftpd on loopback
# serving a folder in tmpfs, its clean-up, and one measured download.
#   ftp_bench_start NAME   makes $work (with root/, empty/, out/), starts
#                          vsftpd on $port; more servers go into $pids.
#   measure FORMAT CMD...  runs CMD in $work/out, checks out/big.bin against
#                          $want and prints GNU time's FORMAT fields, the
#                          CPU fields (%U %S) summed.
# Needs root (vsftpd) and a tmpfs at /dev/shm.
pids=""
work=""
ftp_bench_cleanup() {
  # Under set -e a killed server's status must not end the clean-up early.
  for p in $pids; do
    kill "$p" 2> /dev/null || true
    wait "$p" 2> /dev/null || true
  done
  [ -z "$work" ] || rm -rf "$work"
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ftp_bench_start() {
  command -v vsftpd > /dev/null || { echo "ftp: vsftpd missing" >&2; exit 2; }
  work=$(mktemp -d "/dev/shm/zavez-$1.XXXXXX")
  trap ftp_bench_cleanup EXIT INT TERM
  mkdir -p "$work/root" "$work/empty" "$work/out"
  chmod 755 "$work" "$work/root"
  port=$(free_port)
  cat > "$work/vsftpd.conf" << EOF
listen=YES
listen_address=127.0.0.1
pasv_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
anon_root=$work/root
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
port_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
EOF
  vsftpd "$work/vsftpd.conf" &
  pids="$pids $!"
}
measure() {
  format=$1
  shift
  rm -f "$work/out/big.bin"
  (cd "$work/out" && /usr/bin/time -f "$format" -o "$work/time" "$@" > /dev/null 2>&1) ||
    { echo "ftp: failed: $*" >&2; exit 1; }
  [ "$(md5sum < "$work/out/big.bin")" = "$want" ] || { echo "ftp: wrong bytes from: $*" >&2; exit 1; }
  awk '{ printf "%s %.2f", $1, $2 + $3; for (i = 4; i <= NF; ++i) printf " %s", $i; printf "\n" }' "$work/time"
  rm -f "$work/out/big.bin"
}
