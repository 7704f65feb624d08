// MMS over TCP: the command messages a player sends and the reader that cuts
// a server's byte stream into data packets and command messages.
//
// Both halves are pure: the encoders return the bytes to send, the reader
// takes bytes in pieces of any size and hands out one message at a time.
// The socket, the time-outs and the session live in the client on top.
#pragma once
#include <cstdint>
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
