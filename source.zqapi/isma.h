// RTSP client (and the HTTP mode used for Windows Media and plain HTTP
// streams): the client record, its method and server tables, the request
// builder and the response reader.
//
// The reader never does I/O: received bytes are pushed into it in pieces of
// any size and whole messages (a response or a request from the server with
// its entity, an interleaved "$" frame, or raw body data in plain HTTP mode)
// are pulled out.  Everything it keeps is bounded: a header line by
// def_zqapi_isma_max_line, a header block by def_zqapi_isma_max_header_block,
// an entity by def_zqapi_isma_max_entity; beyond them the reader fails for
// good with a message, and the client drops the connection.
#pragma once
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/types.h"
#include "source.zqapi/uri.h"

// ---- methods -----------------------------------------------------------------
inline constexpr t_zqapi_int def_zqapi_isma_method_none = 0;
inline constexpr t_zqapi_int def_zqapi_isma_method_describe = 1;
inline constexpr t_zqapi_int def_zqapi_isma_method_announce = 2;
inline constexpr t_zqapi_int def_zqapi_isma_method_get_parameter = 3;
inline constexpr t_zqapi_int def_zqapi_isma_method_options = 4;
inline constexpr t_zqapi_int def_zqapi_isma_method_pause = 5;
inline constexpr t_zqapi_int def_zqapi_isma_method_play = 6;
inline constexpr t_zqapi_int def_zqapi_isma_method_record = 7;
inline constexpr t_zqapi_int def_zqapi_isma_method_redirect = 8;
inline constexpr t_zqapi_int def_zqapi_isma_method_setup_ex = 9;  // every media
inline constexpr t_zqapi_int def_zqapi_isma_method_setup = 10;    // the current media
inline constexpr t_zqapi_int def_zqapi_isma_method_set_parameter = 11;
inline constexpr t_zqapi_int def_zqapi_isma_method_teardown = 12;
inline constexpr t_zqapi_int def_zqapi_isma_method_http_get = 0x1001;
inline constexpr t_zqapi_int def_zqapi_isma_method_http_head = 0x1002;
inline constexpr t_zqapi_int def_zqapi_isma_method_http_post = 0x1003;

struct ts_zqapi_isma_method_row {
  t_zqapi_int id;
  const char *protocol;
  const char *name;
};

inline constexpr ts_zqapi_isma_method_row g_zqapi_isma_method_table[] = {
    {3, "RTSP", "GET_PARAMETER"}, {4, "RTSP", "OPTIONS"},      {6, "RTSP", "PLAY"},
    {5, "RTSP", "PAUSE"},         {9, "RTSP", "SETUP"},        {10, "RTSP", "SETUP"},
    {1, "RTSP", "DESCRIBE"},      {12, "RTSP", "TEARDOWN"},    {2, "RTSP", "ANNOUNCE"},
    {7, "RTSP", "RECORD"},        {8, "RTSP", "REDIRECT"},     {11, "RTSP", "SET_PARAMETER"},
    {0x1001, "HTTP", "GET"},      {0x1002, "HTTP", "HEAD"},    {0x1003, "HTTP", "POST"},
    {0, "NONE", "NONE"},
};

// The row of a method id; null when unknown.
const ts_zqapi_isma_method_row *zqapi_find_isma_method(t_zqapi_int id);
// The id of a method name as a server sends it (exact case, first row wins);
// -1 when the word names no method.
t_zqapi_int zqapi_find_isma_method_name(std::string_view word);

// ---- server types --------------------------------------------------------------
struct ts_zqapi_isma_server_row {
  const char *word;
  t_zqapi_int type;
};

inline constexpr ts_zqapi_isma_server_row g_zqapi_isma_server_table[] = {
    {"WMServer", 1},     {"DSS", 2},     {"STARBAK", 4}, {"Kasenna", 3}, {"Streaming21", 7},
    {"4Sight", 6},       {"4Caster", 6}, {"curon", 8},   {"NSS", 9},     {"Rex", 10},
    {"Cougar", 11},      {"GBTV", 12},   {"ZooVod", 13}, {"Wowza", 14},
};

// The type a Server header value names (first word found wins), else current.
t_zqapi_int zqapi_isma_server_type(std::string_view server, t_zqapi_int current);

// ---- transport template and payload formats -----------------------------------
inline constexpr t_zqapi_int def_zqapi_isma_protocol_rtp = 1;
inline constexpr t_zqapi_int def_zqapi_isma_protocol_raw = 2;
inline constexpr t_zqapi_int def_zqapi_isma_protocol_mp2t = 3;
inline constexpr t_zqapi_int def_zqapi_isma_profile_avp = 1;
inline constexpr t_zqapi_int def_zqapi_isma_profile_raw = 2;
inline constexpr t_zqapi_int def_zqapi_isma_profile_h2221 = 3;
inline constexpr t_zqapi_int def_zqapi_isma_lower_tcp = 1;
inline constexpr t_zqapi_int def_zqapi_isma_lower_udp = 2;

inline constexpr t_zqapi_uint def_zqapi_isma_payload_raw = 0x60000001;
inline constexpr t_zqapi_uint def_zqapi_isma_payload_ts = 0x60000004;
inline constexpr t_zqapi_uint def_zqapi_isma_payload_asf = 0x60000005;

// ---- caps ----------------------------------------------------------------------
inline constexpr t_zqapi_size def_zqapi_isma_max_line = 64u << 10;           // one header line
inline constexpr t_zqapi_size def_zqapi_isma_max_header_block = 256u << 10;  // all header lines
inline constexpr t_zqapi_uint64 def_zqapi_isma_max_entity = 8u << 20;        // entity < this
inline constexpr t_zqapi_size def_zqapi_isma_max_rx = 320u << 10;            // rtsp_rx
inline constexpr t_zqapi_size def_zqapi_isma_raw_piece = 65536;              // raw HTTP data piece
inline constexpr t_zqapi_int def_zqapi_isma_max_media = 32;
inline constexpr t_zqapi_uint def_zqapi_isma_library_version = 0x01000000;  // 1.0.0.0, most significant first
inline constexpr const char *def_zqapi_isma_web_address = "http://zavez.invalid/";

// ---- messages out of the reader -------------------------------------------------
inline constexpr t_zqapi_int def_zqapi_isma_message_response = 1;  // status line (or server request) + entity
inline constexpr t_zqapi_int def_zqapi_isma_message_frame = 2;     // "$" frame
inline constexpr t_zqapi_int def_zqapi_isma_message_data = 3;      // raw body bytes (plain HTTP)

struct ts_zqapi_isma_header {
  std::string name;
  std::string value;  // blanks around it trimmed
};

struct ts_zqapi_isma_message {
  t_zqapi_int kind = 0;
  // Response or server request.
  std::string protocol;  // "RTSP", "HTTP" as received
  t_zqapi_uint version_major = 0;
  t_zqapi_uint version_minor = 0;
  t_zqapi_int status = 0;  // 0 for a request from the server
  t_zqapi_int method = 0;  // the server request's method id
  std::string reason;      // reason phrase, or the request's URL
  std::vector<ts_zqapi_isma_header> headers;
  t_zqapi_int64 content_length = -1;  // -1 when absent
  std::string entity;
  // Frame ("$", channel, length) or raw data (channel 0).
  t_zqapi_int channel = 0;
  std::string data;

  // The value of the first header with this name (any case); null when none.
  const std::string *header(std::string_view name) const;
};

// Push reader of what an RTSP (or HTTP) server sends.
struct ts_zqapi_isma_reader {
  // Settings, read at every pull.
  t_zqapi_int http_method = 0;  // 1: an HTTP method runs ("HTTP" status lines accepted)
  t_zqapi_int http_raw = 0;     // 1: plain HTTP, the body after the header block is raw data
  t_zqapi_int wms_frames = 0;   // 1: "$" frames carry a little-endian length (WMS framing)

  ts_zqapi_buffer *rx = nullptr;  // the bytes not yet taken (the client's rtsp_rx)
  std::string error;              // why the reader failed; empty while it has not

  // Internal state.
  t_zqapi_int state = 0;
  t_zqapi_size scanned = 0;      // bytes of rx known to hold no line end
  t_zqapi_size block_bytes = 0;  // header block bytes so far
  ts_zqapi_isma_message pending;
  bool body_started = false;  // plain HTTP: the header block is behind us
};

ts_zqapi_isma_reader *zqapi_open_isma_reader();
ts_zqapi_isma_reader *zqapi_close_isma_reader(ts_zqapi_isma_reader *reader);
// Appends received bytes.  Returns the bytes taken, -1 when they cannot be
// kept or the reader has failed.
t_zqapi_ssize zqapi_push_isma_reader(ts_zqapi_isma_reader *reader, const void *data, t_zqapi_size size);
// Takes the next whole message: 1 with *out filled, 0 while more bytes are
// needed, -1 when the input is refused (reader->error tells why; every later
// pull fails too).
t_zqapi_int zqapi_pull_isma_reader(ts_zqapi_isma_reader *reader, ts_zqapi_isma_message *out);

// ---- the client --------------------------------------------------------------------
struct ts_zqapi_isma_media {
  ts_zqapi_isma_media *next = nullptr;
  t_zqapi_int index = 0;
  t_zqapi_int payload_type = 0xFFFF;
  t_zqapi_int kind = 0;  // 1 video, 2 audio, 3 application, 4 data, 5 control
  t_zqapi_uint codec_id = 0;
  std::string control;
  std::string control_url;
  t_zqapi_int clock_rate = 0;
  t_zqapi_int encoding_parameter = 0;
  struct {
    t_zqapi_uint profile_level_id = 0;
    std::string sprop_parameter_sets;
    std::string parameter_sets;
    t_zqapi_int packetization_mode = 0;
    std::string config;
    t_zqapi_int streamtype = 0;
    std::string mode;
    t_zqapi_int sizelength = 0;
    t_zqapi_int indexlength = 0;
    t_zqapi_int indexdeltalength = 0;
  } fmtp;
  t_zqapi_uint rtp_info_seq = 0;
  t_zqapi_uint rtp_info_rtptime = 0;
  t_zqapi_int rtp_info_rtptime_given = 0;  // 0 is a stamp like any other
  t_zqapi_int rtp_channel = 0;
  t_zqapi_int rtcp_channel = 0;
  t_zqapi_int client_rtp_port = 0;
  t_zqapi_int client_rtcp_port = 0;
  t_zqapi_int server_rtp_port = 0;
  t_zqapi_int server_rtcp_port = 0;
  std::string source;
  int rtp_socket = -1;
  int rtcp_socket = -1;
  // The sockets are TCP connections to the server's ports (Kasenna over
  // TCP); RTP on them is framed by a 16-bit big-endian length.
  t_zqapi_int data_stream = 0;
  std::string stream_rx[2];  // RTP, RTCP: the bytes of a packet not yet whole
  ts_zqapi_buffer *filter_buffer = nullptr;
  // H.264: the access unit being put together in Annex B form, whether a
  // fragmented unit is open, and whether the parameter sets go first (after
  // every PLAY).
  std::string access_unit;
  t_zqapi_int in_fragment = 0;
  t_zqapi_int new_video_header = 1;
};

struct ts_zqapi_isma_packet {
  ts_zqapi_isma_packet *next;
  ts_zqapi_isma_media *media;
  t_zqapi_int channel;
  unsigned char *data;
  t_zqapi_size size;
  // The RTP header of the packet that completed it (stamped 0: no RTP).
  t_zqapi_int stamped;
  t_zqapi_uint timestamp;
  t_zqapi_uint sequence;
};

struct ts_zqapi_isma {
  t_zqapi_int debug_level = 0;
  std::mutex lock;  // member lock
  struct {
    t_zqapi_int connect = 16000;
    t_zqapi_int send = 16000;
    t_zqapi_int receive = 16000;
  } timeout;
  t_zqapi_uint version_major = 1;
  t_zqapi_uint version_minor = 0;
  t_zqapi_int payload_release = 1;
  t_zqapi_size max_queue_bytes = 1048576;
  struct {
    t_zqapi_int lower_transport = 0;  // forced: 0 none, 1 TCP, 2 UDP
    t_zqapi_int send_expires = 0;
    t_zqapi_int http_mode = 0;
    t_zqapi_int mms_mode = 0;
    t_zqapi_int secure = 0;
  } config;
  struct {
    ts_zqapi_uri *uri = nullptr;
    std::string url_text;
    std::string base_url;
    std::string host;  // as a request carries it: IPv6 in brackets
    t_zqapi_int port = 0;
    t_zqapi_int port_given = 0;
    struct {
      t_zqapi_int protocol = 0;
      t_zqapi_int profile = 0;
      t_zqapi_int lower = 0;
    } transport;
    t_zqapi_int cast_mode = 0;
    std::string player_guid;
    ts_zqapi_buffer *rtsp_tx = nullptr;
    ts_zqapi_isma_reader *reader = nullptr;  // owns rtsp_rx
    ts_zqapi_buffer *rtsp_rx = nullptr;
    int socket = -1;
    t_zqapi_int dropped = 0;
    // "Connection: close": the server closes after this reply.  Its body is
    // still read to the end; no further request goes out.
    t_zqapi_int close_after_reply = 0;
    t_zqapi_uint cseq = 0;       // requests built so far
    t_zqapi_uint last_cseq = 0;  // the CSeq of the last request
    t_zqapi_int last_method = 0;
    std::string user_agent;
    std::string authorization;
    std::string cache_control;
    t_zqapi_int scale = 1000;
    t_zqapi_int speed = 1000;
    t_zqapi_int64 range_start = -1;
    t_zqapi_int64 range_end = -1;
    // UDP: the server's address (raw bytes of its IPv4 or IPv6 address).
    // One receive buffer for every read of the connection or a datagram.
    std::string peer_address;
    std::string datagram;
  } base;
  struct {
    t_zqapi_uint version_major = 0;
    t_zqapi_uint version_minor = 0;
    t_zqapi_int status = 0;
    t_zqapi_int method = 0;
    std::string reason;
    t_zqapi_uint cseq = 0;
    std::string content_type;
    t_zqapi_int64 entity_size = 0;
    std::string entity;
    std::string location;
    std::string x_playlist_gen_id;
    std::string content_base;  // Content-Base (or Content-Location) of the last response
    t_zqapi_int content_length_given = 0;  // the last response carried a Content-Length
  } get;
  t_zqapi_int server_type = 0;
  struct {
    std::string id;
    t_zqapi_int timeout = 60;
    std::string x_playlist_gen_id;
    std::string specific_header;
    t_zqapi_uint payload_format = 0;
    ts_zqapi_isma_packet *queue = nullptr;
    ts_zqapi_isma_packet *queue_tail = nullptr;
    t_zqapi_size queue_count = 0;
    t_zqapi_size queue_bytes = 0;
    std::vector<ts_zqapi_isma_media *> media;
    t_zqapi_int media_index = 0;
    t_zqapi_int state = 1;
    t_zqapi_int error = 0;
    t_zqapi_int64 keep_alive_time = 0;
    t_zqapi_int first_play = 1;
    t_zqapi_int64 range_start = 0;
    t_zqapi_int64 range_end = 0;
    t_zqapi_int end_of_stream = 0;  // a server said EOF
  } session;

  t_zqapi_int (*set_uri)(ts_zqapi_isma *isma, const char *format, ...) ZQAPI_PRINTF(2, 3) = nullptr;
  t_zqapi_int (*disconnect)(ts_zqapi_isma *isma) = nullptr;
  t_zqapi_int (*connect)(ts_zqapi_isma *isma) = nullptr;
  t_zqapi_int (*method)(ts_zqapi_isma *isma, t_zqapi_int id) = nullptr;
  ts_zqapi_isma_packet *(*free_packet)(ts_zqapi_isma *isma, ts_zqapi_isma_packet *packet) = nullptr;
  ts_zqapi_isma_packet *(*get_packet)(ts_zqapi_isma *isma, t_zqapi_int *state) = nullptr;
};

// Wall-clock seconds (Expires and the player GUID's seed); tests replace it.
extern t_zqapi_int64 (*g_zqapi_isma_wall_clock)();
// Monotonic seconds for the keep-alive; tests replace it.
extern t_zqapi_int64 (*g_zqapi_isma_uptime)();
// Longest wait of one get packet call with nothing queued.
inline constexpr t_zqapi_int def_zqapi_isma_idle_wait_ms = 100;

ts_zqapi_isma *zqapi_open_isma();
ts_zqapi_isma *zqapi_close_isma(ts_zqapi_isma *isma);

// Sets the URL (1, or -1 with a message).  A URL with a CR, LF or NUL is
// refused: it would split the request line.
t_zqapi_int zqapi_isma_set_uri(ts_zqapi_isma *isma, const char *format, ...) ZQAPI_PRINTF(2, 3);
t_zqapi_int zqapi_isma_vset_uri(ts_zqapi_isma *isma, const char *format, va_list args) ZQAPI_PRINTF(2, 0);
// Drops the session state and the buffers (no socket is opened here).
t_zqapi_int zqapi_isma_disconnect(ts_zqapi_isma *isma);

// A new player GUID from the pseudo-random generator seeded by the clock.
std::string zqapi_isma_make_player_guid(t_zqapi_int64 seed);
// Creates the buffers and the reader when missing (1, or -1).
t_zqapi_int zqapi_isma_open_buffers(ts_zqapi_isma *isma);
// Builds one request for method id into rtsp_tx (1, or -1 with a message).
// Every request takes the next CSeq.
t_zqapi_int zqapi_isma_push_method(ts_zqapi_isma *isma, t_zqapi_int id);
// Builds the "200 OK" answer to a request the server sent, into rtsp_tx.
t_zqapi_int zqapi_isma_push_answer(ts_zqapi_isma *isma, t_zqapi_uint cseq);
// What a received message means for the request running (id):
inline constexpr t_zqapi_int def_zqapi_isma_answer_ok = 1;       // answered, 2xx (or 100)
inline constexpr t_zqapi_int def_zqapi_isma_answer_refused = 0;  // answered with another status
inline constexpr t_zqapi_int def_zqapi_isma_answer_other = 2;    // not the answer: read on
inline constexpr t_zqapi_int def_zqapi_isma_answer_error = -1;   // the exchange is broken
// Builds the media list from a session description (1, 0 for an empty or
// refused one).  Relative control URLs resolve against content_base (the
// Content-Base of the answer; base_url when empty).
t_zqapi_int zqapi_isma_parse_sdp(ts_zqapi_isma *isma, std::string_view sdp, std::string_view content_base);
// An ASF header (a WMS "H" frame after its 8 leading bytes, or an SDP
// a=pgmpu): kept as the session's specific header; a whole header selects
// the ASF payload format.  1, or 0 with a message.
t_zqapi_int zqapi_isma_take_asf_header(ts_zqapi_isma *isma, std::string_view header);
// The entity step after DESCRIBE or HTTP GET: the media list from the
// Content-Type of the last response (1, 0, or -1).
t_zqapi_int zqapi_isma_take_entity(ts_zqapi_isma *isma);
// Seconds between keep-alive requests for a session time-out: 8 before it
// runs out, at least 8; 52 when the server gave 0.
t_zqapi_int zqapi_isma_keep_alive_interval(t_zqapi_int session_timeout);
// Frees every media of the session.
void zqapi_isma_clear_media(ts_zqapi_isma *isma);

// One RTP packet (RFC 3550): the header fields and where the payload lies.
struct ts_zqapi_isma_rtp {
  t_zqapi_int marker;
  t_zqapi_int payload_type;
  t_zqapi_uint sequence;
  t_zqapi_uint timestamp;
  t_zqapi_uint ssrc;
  t_zqapi_size payload_offset;
  t_zqapi_size payload_size;
};
// 1 with the fields, 0 when the packet is not RTP version 2 or its CSRC
// list, extension or padding reach past its end.
t_zqapi_int zqapi_isma_parse_rtp(const unsigned char *data, t_zqapi_size size, ts_zqapi_isma_rtp *rtp);
// Walks a compound RTCP packet; returns the packets walked, -1 when a length
// reaches past the end (the rest is skipped).  A BYE sets *bye.
t_zqapi_int zqapi_isma_walk_rtcp(const unsigned char *data, t_zqapi_size size, t_zqapi_int *bye);
// Payloads: H.264 (RFC 6184) to Annex B access units, queued at the marker
// bit; MPEG-4 audio (RFC 3640) to ADTS frames.  Both check every length
// against the payload and return 1 when something was queued.
inline constexpr t_zqapi_size def_zqapi_isma_adts_max_frame = 8191;  // 13-bit frame length
t_zqapi_int zqapi_isma_depacketise_h264(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                        const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp);
t_zqapi_int zqapi_isma_depacketise_aac(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                       const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp);
// ASF data packets (payload format 0x60000005 over RTP): each payload loses
// its header (4 bytes, 4 more for each of the flags 0x08, 0x10, 0x20 of its
// first byte) and the rest is queued as one packet at the marker bit.
t_zqapi_int zqapi_isma_depacketise_asf(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                       const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp);
// The 7-byte ADTS header of an access unit of `size` bytes for a media
// (profile, rate and channels from its fmtp config, else its rtpmap).
std::string zqapi_isma_adts_header(const ts_zqapi_isma_media *media, t_zqapi_size size);

// What arrived on a channel (a "$" frame, or later a datagram): RTCP is
// walked, RTP payloads are queued by the session's payload format (transport
// streams re-aligned to whole 188-byte packets).  1 when something was
// queued, else 0.
t_zqapi_int zqapi_isma_push_packet(ts_zqapi_isma *isma, t_zqapi_int channel, const unsigned char *data,
                                   t_zqapi_size size);

// Bytes from a TCP data connection of a media (which: 0 RTP, 1 RTCP), as
// Kasenna sends over TCP: with the RTP protocol, packets behind 16-bit
// big-endian lengths (a packet not yet whole waits for the next call);
// otherwise passed on as they come.  1 when something was queued.
t_zqapi_int zqapi_isma_push_stream(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int which,
                                   const unsigned char *data, t_zqapi_size size);

// UDP client ports: the first free even/odd pair from 10240 up, bound on the
// local address of the RTSP connection, with receive buffers of at least
// def_zqapi_isma_udp_buffer bytes (1, or -1 with "can not allocate media port").
// With tcp set the pair is two TCP sockets, connected to the
// server's ports after PLAY (Kasenna over TCP).
inline constexpr int def_zqapi_isma_udp_buffer = 1 << 20;
t_zqapi_int zqapi_isma_bind_media_ports(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, bool tcp = false);

// Connection and the method runner (each takes the member lock).
t_zqapi_int zqapi_isma_connect(ts_zqapi_isma *isma);
t_zqapi_int zqapi_isma_method(ts_zqapi_isma *isma, t_zqapi_int id);
// Receives what is waiting (up to timeout_ms, 0: without waiting) into the
// reader: 1 when bytes came, 0 when none, -1 when the connection is gone.
t_zqapi_int zqapi_isma_receive(ts_zqapi_isma *isma, t_zqapi_int timeout_ms);
// The oldest packet (null when none came within about 100 ms); state gets 1
// after an error, else the session's state word.  Sends the keep-alive
// OPTIONS when it is due.
ts_zqapi_isma_packet *zqapi_isma_get_packet(ts_zqapi_isma *isma, t_zqapi_int *state);
ts_zqapi_isma_packet *zqapi_isma_free_packet(ts_zqapi_isma *isma, ts_zqapi_isma_packet *packet);

// Takes in the headers of a response or server request (session id, server
// type, CSeq check, ...).  A server request gets its answer built into
// rtsp_tx.
t_zqapi_int zqapi_isma_take_message(ts_zqapi_isma *isma, const ts_zqapi_isma_message &message, t_zqapi_int id);
