// Real servers for the RTSP and HTTP sources: Python's http.server with a
// few odd paths, and GStreamer's RTSP server (from the system's python3).
// Each runs until the object goes; every wait is bounded.
#pragma once
#include <fstream>
#include <string>

#include "tests/support/ftp_peers.h"

namespace media_peers {

// Paths: /f/NAME is the file with its length; /r/N/NAME redirects N times
// (alternately by an absolute URL and by a root path) before the file;
// /nolength/NAME sends the file without a length and closes; /silent/NAME
// announces the whole length, sends 1000 bytes and goes silent.
inline constexpr const char *k_http_server = R"PY(
import sys, os, time, http.server
port, root = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        parts = self.path.split("/")
        kind, name = parts[1], parts[-1]
        data = open(os.path.join(root, name), "rb").read()
        if kind == "r" and int(parts[2]) > 0:
            n = int(parts[2]) - 1
            where = "/r/%d/%s" % (n, name)
            if n % 2 == 0:
                where = "http://127.0.0.1:%d%s" % (port, where)
            self.send_response(302)
            self.send_header("Location", where)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        if kind != "nolength":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if kind == "silent":
            self.wfile.write(data[:1000])
            self.wfile.flush()
            time.sleep(60)
            return
        self.wfile.write(data)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

class http_server : public ftp_peers::server {
 public:
  bool start(const std::string &work, const std::string &root) {
    const std::string script = work + "/http_server.py";
    std::ofstream(script) << k_http_server;
    const int port = ftp_peers::free_port();
    return launch("/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" + root + "'", "127.0.0.1", port);
  }
};

// GStreamer's RTSP server: the file at /s as MP2T on payload type 33,
// unpaced; optional Basic auth (user "u", password "p").
inline constexpr const char *k_gst_server = R"PY(
import sys, gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, path, auth = sys.argv[1], sys.argv[2], sys.argv[3] == "auth"
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( filesrc location=%s ! capsfilter caps=video/mpegts,systemstream=true,packetsize=188 "
                   "! rtpmp2tpay name=pay0 pt=33 )" % path)
if auth:
    a = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
    a.add_basic(GstRtspServer.RTSPAuth.make_basic("u", "p"), token)
    server.set_auth(a)
    perms = GstRtspServer.RTSPPermissions()
    perms.add_role_from_structure(Gst.Structure.new_from_string("user, media.factory.access=true, media.factory.construct=true"))
    factory.set_permissions(perms)
server.get_mount_points().add_factory("/s", factory)
server.attach(None)
GLib.MainLoop().run()
)PY";

inline constexpr const char *k_gst_check =
    "/usr/bin/python3 -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
    "from gi.repository import GstRtspServer\"";

class gst_rtsp_server : public ftp_peers::server {
 public:
  bool start(const std::string &work, const std::string &file, bool auth = false) {
    const std::string script = work + "/gst_server.py";
    std::ofstream(script) << k_gst_server;
    const int port = ftp_peers::free_port();
    return launch("/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" + file + "' " +
                      (auth ? "auth" : "open"),
                  "127.0.0.1", port);
  }
};

// VLC as nobody (it refuses root), serving `file` in a loop through the
// stream output chain `sout`, with "PORT" replaced by a free port.  The
// file is copied into a home directory nobody can read.
inline constexpr const char *k_vlc_check = "test -x /usr/bin/cvlc && command -v setpriv";

class vlc_server : public ftp_peers::server {
 public:
  bool start(const std::string &work, const std::string &file, std::string sout) {
    const std::string home = work + "/vlc-home";
    std::system(("chmod 755 '" + work + "'; mkdir -p -m 777 '" + home + "'; cp '" + file + "' '" + home +
                 "/in'; chmod 644 '" + home + "/in'")
                    .c_str());
    const int port = ftp_peers::free_port();
    sout.replace(sout.find("PORT"), 4, std::to_string(port));
    return launch("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME='" + home +
                      "' cvlc -q -I dummy '" + home + "/in' --sout '" + sout + "' --sout-keep --loop",
                  "127.0.0.1", port);
  }
};

}  // namespace media_peers
