// MMS over TCP: the command messages a player sends and the reader that cuts
// a server's byte stream into data packets and command messages.
//
// The framing halves are pure: the encoders return the bytes to send, the reader
// takes bytes in pieces of any size and hands out one message at a time.
// The socket, the time-outs and the session live in the client on top.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source.zqapi/types.h"

// Framing of a command message.
inline constexpr t_zqapi_uint def_zqapi_mms_session_signature = 0x00000001;
inline constexpr t_zqapi_uint def_zqapi_mms_signature = 0xB00BFACE;
inline constexpr t_zqapi_uint def_zqapi_mms_protocol = 0x20534D4D;  // "MMS "
inline constexpr t_zqapi_uint def_zqapi_mms_direction_to_server = 0x00030000;
inline constexpr t_zqapi_size def_zqapi_mms_command_head_size = 48;
// Real commands are a few hundred bytes; anything announcing more than this
// is a broken or hostile server, never awaited.
inline constexpr t_zqapi_size def_zqapi_mms_max_command = 65536;
// A data packet's length is a 16-bit field counting its 8-byte head.
inline constexpr t_zqapi_size def_zqapi_mms_data_head_size = 8;
inline constexpr t_zqapi_int def_zqapi_mms_default_port = 1755;
// setup1 names streams by their 7-bit stream number.
inline constexpr t_zqapi_size def_zqapi_mms_max_streams = 127;

// Command ids, client to server.
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_connect = 0x01;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_connect_funnel = 0x02;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_open_file = 0x05;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_start_playing = 0x07;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_stop_playing = 0x09;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_read_block = 0x15;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_pong = 0x1B;
inline constexpr t_zqapi_uint def_zqapi_mms_cmd_stream_switch = 0x33;

// Command ids, server to client.
inline constexpr t_zqapi_uint def_zqapi_mms_reply_connect = 0x01;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_connect_funnel = 0x02;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_protocol_refused = 0x03;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_start_playing = 0x05;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_open_file = 0x06;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_header = 0x11;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_password = 0x1A;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_ping = 0x1B;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_end_of_stream = 0x1E;
inline constexpr t_zqapi_uint def_zqapi_mms_reply_stream_switch = 0x21;

// Data packet types.
inline constexpr std::uint8_t def_zqapi_mms_packet_header = 2;
inline constexpr std::uint8_t def_zqapi_mms_packet_media = 4;

// The whole command message: 48-byte head, then the body padded with zero
// bytes to a multiple of 8.  Empty when the body cannot be framed (its
// length would not fit the message length field of a bounded command).
std::vector<std::uint8_t> zqapi_mms_encode_command(t_zqapi_uint sequence, t_zqapi_uint command_id,
                                                   t_zqapi_uint parameter1, t_zqapi_uint parameter2,
                                                   std::span<const std::uint8_t> body);

// Bodies of the public methods' commands.
std::vector<std::uint8_t> zqapi_mms_command1_body();
std::vector<std::uint8_t> zqapi_mms_command2_body();
// Four zero characters, then the path without its leading "/" (UTF-8 read
// as such, so a non-ASCII asset name reaches the server intact), then a
// terminating zero.
std::vector<std::uint8_t> zqapi_mms_describe1_body(std::string_view path);
std::vector<std::uint8_t> zqapi_mms_describe2_body();
// Entries for the second and later streams; false (out untouched) without
// streams or with more than def_zqapi_mms_max_streams.
bool zqapi_mms_setup1_body(std::span<const std::uint8_t> stream_numbers, std::vector<std::uint8_t> &out);
std::vector<std::uint8_t> zqapi_mms_setup2_body();
// Second parameter of stream switch and start playing.
t_zqapi_uint zqapi_mms_first_stream_parameter(std::uint8_t first_stream_number);

// Text as UTF-16LE with its terminating zero.  UTF-8 sequences become their
// code units; a byte that starts no valid sequence stands for itself.
std::vector<std::uint8_t> zqapi_mms_utf16le(std::string_view text);

// One message cut from the server's byte stream.
struct ts_zqapi_mms_message {
  enum kind_t { none, data, command } kind = none;
  // data packet
  t_zqapi_uint packet_sequence = 0;
  std::uint8_t packet_type = 0;
  std::uint8_t packet_flags = 0;
  // command
  t_zqapi_uint command_id = 0;   // low 16 bits of the message id
  t_zqapi_uint message_id = 0;   // whole 32-bit id
  t_zqapi_uint parameter1 = 0;   // the server's status in replies
  t_zqapi_uint parameter2 = 0;
  t_zqapi_uint length = 0;       // L: the message length field
  // The data packet's body, or the command's body (after its 48-byte head).
  std::vector<std::uint8_t> body;
};

// What a command from the server means to a method waiting on it (method
// ids as the client's methods: 1, 2, 17, 18, 33, 34; 0 while playing).
enum class ts_zqapi_mms_reply_action {
  keep_reading,   // not this method's reply
  done,           // the reply this method waited for
  pong,           // a ping: answer it, then keep reading
  end_of_stream,  // the server ended the stream
  failed,         // a refusal or a reply nobody asked for
};
// A non-zero status in the first parameter fails the method at once (a
// refused asset must not leave describe waiting for a header), and so do a
// refused protocol (0x03), a password request (0x1A) and unknown commands.
ts_zqapi_mms_reply_action zqapi_mms_reply_action(t_zqapi_uint method, const ts_zqapi_mms_message &reply);

// Servers may send media packets without their trailing padding: pad the
// body with zero bytes to the header's packet size.  -1 when it is longer
// than that size, 1 otherwise (a zero size leaves the body as it is).
t_zqapi_int zqapi_mms_pad_media_packet(std::vector<std::uint8_t> &body, t_zqapi_size packet_size);

// Push reader of server messages.  push() takes bytes up to the end of one
// message and stops there, so at most one message (≤ 64 KiB plus its head)
// is ever held.  After a protocol error the stream has no framing left to
// resynchronise on: the reader stays failed and takes nothing more.
class ts_zqapi_mms_reply_reader {
 public:
  // 1: a message is complete (take it), 0: all given bytes taken, more
  // needed, -1: protocol error (see error()).  *used counts the bytes taken.
  t_zqapi_int push(const std::uint8_t *data, t_zqapi_size size, t_zqapi_size *used);
  // Moves the completed message out; false when none is ready.
  bool take(ts_zqapi_mms_message &out);
  bool failed() const { return failed_; }
  const std::string &error() const { return error_; }
  // Bytes held of the message being read.
  t_zqapi_size pending() const { return buffer_.size(); }
  void reset();

 private:
  t_zqapi_int fail(std::string message);
  t_zqapi_int complete();

  std::vector<std::uint8_t> buffer_;
  t_zqapi_size need_ = def_zqapi_mms_data_head_size;  // total bytes of the current message
  bool ready_ = false;
  bool failed_ = false;
  std::string error_;
  ts_zqapi_mms_message message_;
};

// ---- the client ----------------------------------------------------------------
// One MMS session over TCP.  Every member operation takes the member lock,
// so a reader thread and a control thread may share a client.  Waits on the
// socket are cut into slices of at most 100 ms that watch the process-wide
// break flag and the optional stop request, so neither Ctrl-C nor closing a
// stream waits for a time-out.

struct ts_zqapi_uri;
struct ts_zqapi_asf;

inline constexpr t_zqapi_int def_zqapi_mms_timeout_ms = 16000;
inline constexpr t_zqapi_size def_zqapi_mms_max_queue = 1048576;
inline constexpr t_zqapi_size def_zqapi_mms_receive_size = 65536;
// Longest single wait of get packet while nothing has arrived.
inline constexpr t_zqapi_int def_zqapi_mms_packet_wait_ms = 100;

// Public method ids.
inline constexpr t_zqapi_uint def_zqapi_mms_method_command1 = 1;
inline constexpr t_zqapi_uint def_zqapi_mms_method_command2 = 2;
inline constexpr t_zqapi_uint def_zqapi_mms_method_describe = 16;
inline constexpr t_zqapi_uint def_zqapi_mms_method_setup = 32;
inline constexpr t_zqapi_uint def_zqapi_mms_method_stop = 48;
inline constexpr t_zqapi_uint def_zqapi_mms_method_play = 64;
inline constexpr t_zqapi_uint def_zqapi_mms_method_pause = 80;

// A received media packet; data is malloc'ed so a stream packet can take it.
struct ts_zqapi_mms_packet {
  ts_zqapi_mms_packet *next;
  unsigned char *data;
  t_zqapi_size size;
};

struct ts_zqapi_mms;
using t_zqapi_mms_set_uri_var = t_zqapi_int (*)(ts_zqapi_mms *, const char *format, va_list arguments);
using t_zqapi_mms_set_uri = t_zqapi_int (*)(ts_zqapi_mms *, const char *format, ...);
using t_zqapi_mms_disconnect = t_zqapi_int (*)(ts_zqapi_mms *);
using t_zqapi_mms_connect = t_zqapi_int (*)(ts_zqapi_mms *);
using t_zqapi_mms_method = t_zqapi_int (*)(ts_zqapi_mms *, t_zqapi_uint method);
using t_zqapi_mms_free_packet = ts_zqapi_mms_packet *(*)(ts_zqapi_mms *, ts_zqapi_mms_packet *);
using t_zqapi_mms_get_packet = ts_zqapi_mms_packet *(*)(ts_zqapi_mms *, t_zqapi_int *state);

struct ts_zqapi_mms {
  t_zqapi_int debug_level = 0;
  std::mutex lock;
  t_zqapi_int connect_timeout = def_zqapi_mms_timeout_ms;
  t_zqapi_int send_timeout = def_zqapi_mms_timeout_ms;
  t_zqapi_int recv_timeout = def_zqapi_mms_timeout_ms;
  t_zqapi_int payload_release = 1;
  t_zqapi_size max_queue_bytes = def_zqapi_mms_max_queue;
  struct {
    ts_zqapi_uri *uri = nullptr;
    int socket = -1;
    std::vector<std::uint8_t> tx;
    // Raw bytes received and not yet cut into messages: [at, end).
    std::vector<std::uint8_t> rx;
    t_zqapi_size rx_at = 0, rx_end = 0;
    t_zqapi_int dropped = 0;
  } base;
  t_zqapi_uint sequence = 0;
  t_zqapi_uint counter = 0;
  ts_zqapi_asf *asf = nullptr;
  struct {
    std::vector<std::uint8_t> header;  // header packet bodies collected so far
    unsigned char *specific_header = nullptr;
    t_zqapi_size specific_header_size = 0;
  } session;
  t_zqapi_int state = 1;  // 1 not playing, 0 playing
  t_zqapi_int error = 0;
  ts_zqapi_mms_packet *head = nullptr, *tail = nullptr;
  t_zqapi_size packet_count = 0;
  t_zqapi_size queued_bytes = 0;

  t_zqapi_mms_set_uri_var set_uri_var;
  t_zqapi_mms_set_uri set_uri;
  t_zqapi_mms_disconnect disconnect;
  t_zqapi_mms_connect connect;
  t_zqapi_mms_method method;
  t_zqapi_mms_free_packet free_packet;
  t_zqapi_mms_get_packet get_packet;

  // Beyond the record's classic members.
  const std::atomic<int> *stop = nullptr;  // optional stop request watched by every wait
  t_zqapi_int packet_wait_ms = def_zqapi_mms_packet_wait_ms;
  ts_zqapi_mms_reply_reader reader;
  std::int64_t last_receive_ms = 0;  // monotonic; silence while playing is measured from here
  t_zqapi_size packet_size = 0;      // media packets are padded to this (from the ASF header)
};

ts_zqapi_mms *zqapi_open_mms();
ts_zqapi_mms *zqapi_close_mms(ts_zqapi_mms *mms);
