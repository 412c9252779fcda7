// The telnet codec: libtelnet's parser and Q-method negotiation with an
// option table that holds suppress-go-ahead alone, so that it refuses every
// other option, and this unit's handling of what it reports.
#include "platform/sockets/telnet_codec.h"

#include <libtelnet.h>
#include <cstddef>  // libtelnet.h uses size_t without including it

#include <new>
#include <string>
#include <utility>

namespace winsock::detail {
namespace {

constexpr unsigned char kIac = 0xFF;

// The one option agreed to: suppress-go-ahead, which costs nothing, as the
// service never sends GA anyway, and lets a telnet go to character mode
// (Enter then comes as CR NUL). ECHO stays refused, so the client echoes
// what its user types, which the service does not. Q-method: asked to turn
// it on, libtelnet agrees once and is quiet about it after that.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// libtelnet tells an overlong subnegotiation only as a warning (and then
// reads the rest of it as data); its words are the one mark it leaves.
constexpr std::string_view kOverflowWarning = "subnegotiation buffer size limit";

}  // namespace

TelnetCodec::TelnetCodec() : telnet_(telnet_init(kOptions, &TelnetCodec::OnEvent, 0, this)) {
  if (telnet_ == nullptr) throw std::bad_alloc();
}

TelnetCodec::~TelnetCodec() {
  telnet_free(telnet_);
}

bool TelnetCodec::Decode(std::string_view in, char* out, size_t* decoded) {
  *decoded = 0;
  if (replies_.size() > kMaxWaitingReplies) {
    Fail("over " + std::to_string(kMaxWaitingReplies) +
         " bytes of telnet answers not taken (the peer asks and does not read)");
  }
  if (failed()) return false;
  out_ = out;
  out_room_ = in.size();
  out_used_ = 0;
  sink_ = &replies_;
  telnet_recv(telnet_, in.data(), in.size());
  sink_ = nullptr;
  out_ = nullptr;
  *decoded = out_used_;
  return !failed();
}

void TelnetCodec::Encode(std::string_view bytes, std::string* wire) {
  if (bytes.empty()) return;
  sink_ = wire;
  telnet_send(telnet_, bytes.data(), bytes.size());
  sink_ = nullptr;
}

size_t TelnetCodec::BytesCarried(std::string_view bytes, size_t wire_taken, bool* split) {
  *split = false;
  size_t wire = 0;
  size_t carried = 0;
  for (const char c : bytes) {
    const size_t width = static_cast<unsigned char>(c) == kIac ? 2 : 1;
    if (wire + width > wire_taken) {
      if (width == 2 && wire + 1 == wire_taken) {
        *split = true;
        ++carried;
      }
      break;
    }
    wire += width;
    ++carried;
  }
  return carried;
}

void TelnetCodec::OnData(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (after_cr_ && c == '\0') {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    // Decoding only ever removes bytes, so the room cannot run out; should
    // it, the stream is not what libtelnet was given and is not trusted.
    if (out_used_ == out_room_) {
      Fail("decoded more bytes than arrived");
      return;
    }
    out_[out_used_++] = c;
  }
}

void TelnetCodec::Fail(std::string why) {
  if (!failed()) failure_ = std::move(why);
}

void TelnetCodec::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  auto& codec = *static_cast<TelnetCodec*>(self);
  if (codec.failed()) return;  // what libtelnet reads after a fault is not the peer's text
  switch (event->type) {
    case TELNET_EV_DATA:
      if (codec.out_ != nullptr) codec.OnData(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_SEND:
      if (codec.sink_ == nullptr) break;
      codec.sink_->append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_COMPRESS:
      if (event->compress.state != 0) codec.Fail("the peer started compression, never offered");
      break;
    case TELNET_EV_WARNING:
      if (std::string_view(event->error.msg).find(kOverflowWarning) != std::string_view::npos) {
        codec.Fail("a telnet subnegotiation over " + std::to_string(kMaxSubnegotiation) + " bytes");
      }
      break;
    case TELNET_EV_ERROR:
      codec.Fail(std::string("telnet: ") + event->error.msg);
      break;
    default:
      // Commands, negotiations (answered by libtelnet through SEND) and
      // subnegotiations: out of the stream, nothing more to do.
      break;
  }
}

}  // namespace winsock::detail
