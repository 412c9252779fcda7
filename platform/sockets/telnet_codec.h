// The telnet side of one connection, for services the host runs in telnet
// mode: what the peer sends is decoded to the bytes a client typed, its
// option requests are refused, and what goes out has 0xFF doubled. The
// protocol itself is libtelnet's; this unit adds the refusal policy, the
// CR NUL rule and the bounds, and counts output in the caller's bytes.
//
// Decoding, per the network virtual terminal:
//  - every option request is refused (WILL x gets DONT x, DO x gets WONT x;
//    WONT and DONT are not answered), so the peer stays in the plain mode
//    the service expects and no option is ever relayed as text; the one
//    exception is suppress-go-ahead (option 3), which the service supports
//    by never sending GA: asked for it, the codec agrees (once, until the
//    peer turns it off again), so a telnet's `mode character` works, with
//    its own echo, as ECHO is refused;
//  - commands (IP, AYT, BRK, GA, NOP, EOR, DM, ...) and subnegotiations are
//    taken out of the byte stream and answered by nothing;
//  - IAC IAC is the data byte 0xFF;
//  - CR NUL is CR: the NUL is dropped, also when it comes in a later piece,
//    so a line ends at the CR and the next one does not start with a NUL.
//    CR LF stays CR LF. A NUL anywhere else is data.
// A subnegotiation longer than kMaxSubnegotiation bytes, one that turns on
// compression (which was never offered), or more input while answers past
// kMaxWaitingReplies still wait end the decoding for good:
// Decode returns false, failure() says why, and the connection is to be
// dropped, as the kit drops one whose line is over its limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace winsock::detail {

class TelnetCodec {
 public:
  // The most subnegotiation data one command may carry (libtelnet's largest
  // buffer); the byte after it ends the connection.
  static constexpr size_t kMaxSubnegotiation = 16 * 1024;
  // The most answers that may still wait for the wire when more input comes:
  // a peer that keeps asking while it reads nothing has its connection ended
  // instead of growing them. One Decode adds at most as many bytes of
  // answers as it is given.
  static constexpr size_t kMaxWaitingReplies = 4 * 1024;

  TelnetCodec();
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // Decodes `in`, writing the data bytes to `out`, which has room for
  // in.size() bytes (decoding never adds any); *decoded is how many it
  // wrote. The answers owed to the peer are added to replies(). Returns
  // false when the stream cannot be decoded any further; the data before
  // the fault is still written, and nothing after it ever is.
  bool Decode(std::string_view in, char* out, size_t* decoded);
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Protocol bytes to send to the peer, oldest first: each is a whole
  // command, so they may go out between any two pieces of output. The
  // caller erases what it sent.
  std::string& replies() { return replies_; }

  // The wire form of output bytes: every 0xFF doubled. Appends to *wire.
  void Encode(std::string_view bytes, std::string* wire);

  // Of `bytes`, encoded by Encode, how many the first `wire_taken` bytes of
  // the encoding carry whole. *split is set when the wire stops between the
  // two halves of a doubled 0xFF: that byte is counted, and one 0xFF is
  // still owed to the wire before anything else.
  static size_t BytesCarried(std::string_view bytes, size_t wire_taken, bool* split);

 private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void OnData(const char* data, size_t size);
  void Fail(std::string why);

  telnet_t* telnet_;
  std::string* sink_ = nullptr;  // where libtelnet's output goes: replies_ or Encode's wire
  char* out_ = nullptr;          // Decode's data area, and its room
  size_t out_room_ = 0;
  size_t out_used_ = 0;
  bool after_cr_ = false;  // the last data byte was CR: a NUL next is its pair
  std::string replies_;
  std::string failure_;
};

}  // namespace winsock::detail
