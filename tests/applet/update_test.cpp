// The self-update end to end, each run in its own user, mount and network
// namespace: the update host named in /etc/hosts as 127.0.0.1, a fresh tmpfs
// on /tmp, the pyftpdlib server on port 21 and the kvf front on 2211.  The
// served program is a script that records its arguments and its mode and
// ends with status 7, so a run that reached it exits 7.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "source.zavez/applets.h"
#include "tests/harness/harness.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/peer_tools.h"

namespace {

// The program served as project/zqapi/distfiles/zavez_update; padded with
// comment lines after its end, so a throttled download lasts long enough to
// be interrupted.
std::string served_program() {
  std::string text =
      "#!/bin/sh\n"
      "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; stat -c 'mode %a' /tmp/zavez_update; } "
      "> \"$ZQ_UPDATE_RECORD\"\n"
      "echo 'zavez_update speaks'\n"
      "exit 7\n";
  const std::string pad = "# " + std::string(98, 'x') + "\n";
  while (text.size() < 2 * 1024 * 1024) text += pad;
  return text;
}

// Drives zavez on a pseudo-terminal and types the password once asked.
constexpr const char *k_typist = R"PY(
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen, typed, deadline = b"", False, time.monotonic() + 40
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.1)
    if not ready:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    if not typed and b"input password" in seen:
        os.write(fd, sys.argv[1].encode() + b"\r")
        typed = True
sys.stdout.buffer.write(seen)
_, status = os.waitpid(pid, 0)
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 99)
)PY";

// Inside the namespace: $1 the work folder, $2 zavez, $3 the server's mode;
// the command is in the file "command" (shell words, "$zavez" for zavez).
constexpr const char *k_inside = R"SH(
set -e
work="$1"; zavez="$2"; mode="$3"
mount --bind "$work" /mnt
# Under an emulator zavez is a wrapper script in /tmp, which the tmpfs hides.
case "$zavez" in /tmp/*) cp "$zavez" /mnt/zavez-run && zavez=/mnt/zavez-run ;; esac
mount -t tmpfs none /tmp
mount --bind /mnt/hosts /etc/hosts
ip link set lo up
cd /mnt
s=; k=
trap 'kill $s $k 2>/dev/null || true' EXIT
trap 'exit 1' INT TERM
/usr/bin/python3 odd_ftp.py 21 /mnt/root "$mode" > server.log 2>&1 & s=$!
/usr/bin/python3 kvf_front.py 2211 21 0 normal > kvf.log 2>&1 & k=$!
i=0
until /usr/bin/python3 -c "import socket
for p in (21, 2211): socket.create_connection(('127.0.0.1', p), 1).close()" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || exit 90; sleep 0.1
done
# Someone planted a link under the program's name, aimed at a file of ours.
echo keep > /mnt/victim
ln -s /mnt/victim /tmp/zavez_update
set +e
export ZQ_UPDATE_RECORD=/mnt/ran.txt
eval "$(cat command)" > out.txt 2>&1
echo $? > status.txt
ls -A /tmp > tmp.txt
)SH";

class UpdateApplet : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FTP_PEERS();
    REQUIRE_PEER("unshare -rmn sh -c 'mount -t tmpfs none /tmp && ip link set lo up'");
    work_ = harness::temp_dir();
    const std::string folder = work_ + "/root/project/zqapi/distfiles";
    std::system(("mkdir -p '" + folder + "' && chmod -R 755 '" + work_ + "'").c_str());
    harness::write_file(folder + "/zavez_update", served_program());
    harness::write_file(work_ + "/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + def_zqupdate_host + "\n");
    harness::write_file(work_ + "/odd_ftp.py", ftp_peers::k_odd_server);
    harness::write_file(work_ + "/kvf_front.py", ftp_peers::k_kvf_front);
    harness::write_file(work_ + "/typist.py", k_typist);
    harness::write_file(work_ + "/inside.sh", k_inside);
  }
  void TearDown() override {
    if (!work_.empty()) std::system(("rm -rf '" + work_ + "'").c_str());
  }
  struct outcome {
    int status = -1;
    std::string out, ran, tmp;
  };
  // One update in a fresh namespace; command words are shell words.
  outcome update(const std::string &mode, const std::string &command) {
    for (const char *f : {"status.txt", "out.txt", "ran.txt", "tmp.txt"}) std::remove((work_ + "/" + f).c_str());
    harness::write_file(work_ + "/command", command + "\n");
    const std::string line = "timeout 90 unshare -rmn sh '" + work_ + "/inside.sh' '" + work_ + "' '" +
                             harness::zavez_path() + "' " + mode + " > '" + work_ +
                             "/outer.log' 2>&1";
    const int outer = std::system(line.c_str());
    outcome o;
    const std::string status = harness::read_file(work_ + "/status.txt");
    o.status = status.empty() ? -1 : std::stoi(status);
    o.out = harness::read_file(work_ + "/out.txt") + harness::read_file(work_ + "/outer.log");
    if (outer != 0) o.out += "\n(namespace script ended with " + std::to_string(outer) + ")";
    o.ran = harness::read_file(work_ + "/ran.txt");
    o.tmp = harness::read_file(work_ + "/tmp.txt");
    return o;
  }
  std::string work_;
};

TEST_F(UpdateApplet, DownloadsAndRunsTheProgramOrNothing) {
  const std::string z = "\"$zavez\"";
  struct row {
    const char *name;
    const char *mode;     // of the server
    std::string command;  // run in the namespace
    bool runs;
    const char *ran;   // the arguments the program saw, when it runs
    const char *says;  // in the output
  };
  const row rows[] = {
      // The built-in account on the update host, plain and enciphered.
      {"plain", "normal", z + " -update", true, "[-update]\nmode 755\n", "downloading zavez_update..."},
      {"active", "normal", z + " -update -active", true, "[-update]\n[-active]\nmode 755\n", ""},
      {"kvf", "normal", z + " -update -kvf -active", true, "[-update]\n[-kvf]\n[-active]\nmode 755\n", ""},
      // A password no URL could carry, given and typed (not echoed).
      {"given", "normal", z + " --update -s 127.0.0.1 -u admin -p 'pa/ss@w:rd' -debug_level 1", true,
       "[--update]\n[-s]\n[127.0.0.1]\n[-u]\n[admin]\n[-p]\n[pa/ss@w:rd]\n[-debug_level]\n[1]\nmode 755\n",
       "Downloading"},
      {"typed", "normal", "/usr/bin/python3 typist.py 'pa/ss@w:rd' " + z + " -update -s 127.0.0.1:21 -u admin", true,
       "[-update]\n[-s]\n[127.0.0.1:21]\n[-u]\n[admin]\nmode 755\n", "input password"},
      // Run from an interrupt terminal, whose relay dies at the exec: the
      // program must write to the real terminal.
      {"interrupt tty", "normal", "/usr/bin/python3 typist.py none " + z + " -update -use_interrupt_tty", true,
       "[-update]\n[-use_interrupt_tty]\nmode 755\n", "zavez_update speaks"},
      {"wrong password", "normal", z + " -update -u zqupdate -p wrong", false, "", "zavez_update download error"},
      // A server text that would carry a user or a path into the URL.
      {"bad server", "normal", z + " -update -s 'x@127.0.0.1'", false, "", "update server is not host[:port]"},
      // Fewer bytes than SIZE, more, or no usable SIZE: nothing runs.
      {"short", "sizelong", z + " -update", false, "", "short download"},
      {"long", "sizeshort", z + " -update", false, "", "longer than its size"},
      {"no size", "sizejunk", z + " -update", false, "", "size of"},
      // Ctrl-C three seconds into a ten-second download.
      {"interrupted", "throttled", "timeout --preserve-status -s INT 3 " + z + " -update", false, "",
       "cancel update"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = update(r.mode, r.command);
    EXPECT_EQ(o.status, r.runs ? 7 : 1) << o.out;
    EXPECT_EQ(o.ran, r.ran) << o.out;
    EXPECT_NE(o.out.find(r.says), std::string::npos) << o.out;
    // The planted link was replaced, never followed; a failed download leaves
    // neither its program nor its temporary file behind.
    EXPECT_EQ(harness::read_file(work_ + "/victim"), "keep\n");
    EXPECT_EQ(o.tmp, "zavez_update\n") << o.out;
    if (std::string(r.name) == "typed") {
      EXPECT_EQ(o.out.find("pa/ss@w:rd"), std::string::npos) << o.out;
    }
    if (std::string(r.name) == "interrupted") {
      EXPECT_NE(o.out.find("Downloading"), std::string::npos) << o.out;
    }
  }
}

}  // namespace
