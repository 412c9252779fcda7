// The telnet codec's input side, the part a peer controls. The input is
// either a stream of raw bytes or a script of telnet pieces (data, IAC IAC,
// option requests, commands, subnegotiations) built into a stream along
// with what it must decode to. Either way it is decoded whole and in pieces
// cut where the input says, and every cut must give the same data, the same
// answers and the same verdict. A raw stream is checked against what holds
// for any input: no more data than bytes, answers that are only refusals
// (and agreement to suppress-go-ahead), and, without any 0xFF, the bytes
// themselves with each CR NUL made CR. A script is checked against its
// model exactly. The data then goes through
// the encoder and back, and short sends of it count what they carried.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sockets/telnet_codec.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using winsock::detail::TelnetCodec;

constexpr char kIac = '\xff';
constexpr char kSga = '\x03';  // suppress-go-ahead, the one option agreed to

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Result {
  std::string data;
  std::string replies;
  bool ok = true;
};

Result Decode(const std::string& wire, const std::vector<size_t>& cuts) {
  TelnetCodec codec;
  Result r;
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    const size_t n = i < cuts.size() ? std::min(cuts[i], wire.size() - at) : wire.size() - at;
    out.assign(n, '?');
    size_t decoded = n + 1;
    const bool ok = codec.Decode(std::string_view(wire).substr(at, n), out.data(), &decoded);
    Check(decoded <= n);
    Check(ok || codec.failed());
    if (!r.ok) Check(!ok && decoded == 0);  // nothing ever after a fault
    r.ok = ok && r.ok;
    r.data.append(out, 0, decoded);
    // Taken as the socket layer takes them, so they never pile up.
    r.replies += codec.replies();
    codec.replies().clear();
    at += n;
  }
  return r;
}

// CR NUL as the decoder gives it: CR.
std::string WithoutNulAfterCr(const std::string& bytes) {
  std::string out;
  bool after_cr = false;
  for (const char c : bytes) {
    if (after_cr && c == '\0') {
      after_cr = false;
      continue;
    }
    after_cr = c == '\r';
    out.push_back(c);
  }
  return out;
}

// Refusals (WONT, DONT) of any option, agreement (WILL, DO) to
// suppress-go-ahead alone.
bool OnlyAnswers(const std::string& replies) {
  if (replies.size() % 3 != 0) return false;
  for (size_t i = 0; i < replies.size(); i += 3) {
    const char verb = replies[i + 1];
    const bool refusal = verb == '\xfc' || verb == '\xfe';
    const bool agreement = (verb == '\xfb' || verb == '\xfd') && replies[i + 2] == kSga;
    if (replies[i] != kIac || !(refusal || agreement)) return false;
  }
  return true;
}

// Subnegotiation data escaped as on the wire.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    out.push_back(c);
    if (c == kIac) out.push_back(kIac);
  }
  return out;
}

// A stream of telnet pieces and what it decodes to.
struct Script {
  std::string wire;
  std::string data;  // before CR NUL is made CR
  std::string replies;
};

Script BuildScript(fuzz::FuzzInput& in) {
  Script s;
  bool own_sga = false;   // the decoder suppresses go-ahead
  bool peer_sga = false;  // the peer does
  // Commands that carry no option: EOF SUSP ABORT EOR SE NOP DM BRK IP AO AYT EC EL GA.
  static const char kCommands[] = "\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
  while (!in.Empty() && s.wire.size() < 64 * 1024) {
    const uint8_t kind = in.Byte();
    const char option = static_cast<char>(in.Byte());
    switch (kind % 8) {
      case 0:
      case 1: {  // data without IAC
        std::string run = in.Bytes(1 + in.Byte() % 32);
        for (char& c : run) {
          if (c == kIac) c = '\0';
        }
        s.wire += run;
        s.data += run;
        break;
      }
      case 2:
        s.wire += "\xff\xff";
        s.data += kIac;
        break;
      case 3:  // WILL: refused with DONT, but suppress-go-ahead agreed to once
        s.wire += std::string("\xff\xfb") + option;
        if (option != kSga) {
          s.replies += std::string("\xff\xfe") + option;
        } else if (!peer_sga) {
          s.replies += "\xff\xfd\x03";
          peer_sga = true;
        }
        break;
      case 4:  // DO: refused with WONT, but suppress-go-ahead agreed to once
        s.wire += std::string("\xff\xfd") + option;
        if (option != kSga) {
          s.replies += std::string("\xff\xfc") + option;
        } else if (!own_sga) {
          s.replies += "\xff\xfb\x03";
          own_sga = true;
        }
        break;
      case 5:  // WONT or DONT: answered only when it turns suppress-go-ahead off
        if (kind & 0x80) {
          s.wire += std::string("\xff\xfc") + option;
          if (option == kSga && peer_sga) {
            s.replies += "\xff\xfe\x03";
            peer_sga = false;
          }
        } else {
          s.wire += std::string("\xff\xfe") + option;
          if (option == kSga && own_sga) {
            s.replies += "\xff\xfc\x03";
            own_sga = false;
          }
        }
        break;
      case 6: {  // a command, or a byte that is none
        const uint8_t c = in.Byte();
        s.wire += kIac;
        s.wire += c < 0xec ? static_cast<char>(c) : kCommands[c % (sizeof kCommands - 1)];
        break;
      }
      case 7: {  // a subnegotiation (never of compression, which ends the stream)
        const char telopt = option == '\x56' || option == kIac ? '\x18' : option;
        s.wire +=
            std::string("\xff\xfa") + telopt + Escaped(in.Bytes(in.U16() % 2048)) + "\xff\xf0";
        break;
      }
    }
  }
  return s;
}

std::vector<size_t> Cuts(fuzz::FuzzInput& in, size_t total) {
  std::vector<size_t> cuts;
  size_t covered = 0;
  while (covered < total && !in.Empty()) {
    const size_t n = in.Bit() ? 1 + in.Byte() % 4 : 1 + in.U16() % 2048;
    cuts.push_back(n);
    covered += n;
  }
  return cuts;
}

void CheckEncoding(const std::string& data, fuzz::FuzzInput& in) {
  TelnetCodec codec;
  std::string wire;
  codec.Encode(data, &wire);
  const Result back = Decode(wire, {});
  Check(back.ok && back.replies.empty());
  Check(back.data == WithoutNulAfterCr(data));
  for (int i = 0; i < 4; ++i) {
    const size_t taken = in.U16() % (wire.size() + 2);
    bool split = false;
    const size_t carried = TelnetCodec::BytesCarried(data, taken, &split);
    Check(carried <= data.size());
    std::string prefix;
    codec.Encode(std::string_view(data).substr(0, carried), &prefix);
    if (split) {
      Check(prefix.size() == taken + 1 && data[carried - 1] == kIac);
    } else {
      Check(prefix.size() <= taken);
      if (carried < data.size()) Check(prefix.size() + (data[carried] == kIac ? 2 : 1) > taken);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool scripted = in.Bit();
  if (scripted) {
    const Script s = BuildScript(in);
    const std::string expected = WithoutNulAfterCr(s.data);
    const std::vector<size_t> cuts = Cuts(in, s.wire.size());
    for (const Result& r : {Decode(s.wire, {}), Decode(s.wire, cuts)}) {
      Check(r.ok);
      Check(r.data == expected);
      Check(r.replies == s.replies);
    }
    CheckEncoding(expected, in);
    return 0;
  }
  const std::string wire = in.Bytes(in.U16());
  const Result whole = Decode(wire, {});
  const Result pieces = Decode(wire, Cuts(in, wire.size()));
  Check(pieces.ok == whole.ok && pieces.data == whole.data && pieces.replies == whole.replies);
  Check(whole.data.size() <= wire.size());
  Check(OnlyAnswers(whole.replies));
  if (wire.find(kIac) == std::string::npos)
    Check(whole.ok && whole.data == WithoutNulAfterCr(wire));
  if (whole.ok) CheckEncoding(whole.data, in);
  return 0;
}
