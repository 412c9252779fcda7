// The telnet codec: what the clients people use send, decoded to the bytes
// typed and the refusals owed, the same for every split of the stream; the
// bounds that end a connection; the output's doubled 0xFF and how much of
// it a short send carried.
#include "platform/sockets/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using winsock::detail::TelnetCodec;
using namespace std::string_literals;

struct Decoded {
  std::string data;
  std::string replies;
  bool ok = true;
};

// Decodes `wire` in pieces of the given sizes (the last piece takes the rest).
Decoded DecodeInPieces(const std::string& wire, const std::vector<size_t>& pieces) {
  TelnetCodec codec;
  Decoded result;
  size_t at = 0;
  for (size_t i = 0; at < wire.size() || i == 0; ++i) {
    const size_t n = i < pieces.size() ? std::min(pieces[i], wire.size() - at) : wire.size() - at;
    std::string out(n, '?');
    size_t decoded = 0;
    result.ok =
        codec.Decode(std::string_view(wire).substr(at, n), out.data(), &decoded) && result.ok;
    result.data.append(out, 0, decoded);
    at += n;
  }
  result.replies = codec.replies();
  return result;
}

Decoded DecodeWhole(const std::string& wire) {
  return DecodeInPieces(wire, {});
}

struct DecodeCase {
  const char* name;
  std::string wire;
  std::string data;
  std::string replies;
};

// IAC 255, DONT 254, DO 253, WONT 252, WILL 251, SB 250, GA 249, AYT 246,
// IP 244, BRK 243, DM 242, NOP 241, SE 240, EOR 239.
const DecodeCase kDecodeCases[] = {
    {"PlainTextPasses", "hello\r\n", "hello\r\n", ""},
    {"HighBytesAndLoneNulArePlainData",
     "a\x00\x80\xfe"
     "b"s,
     "a\x00\x80\xfe"
     "b"s,
     ""},
    {"IacIacIsTheByte0xFF",
     "a\xff\xff"
     "b\xff\xff",
     "a\xff"
     "b\xff",
     ""},
    {"CommandsLeaveTheStream",
     "a\xff\xf4"
     "b\xff\xf6"
     "c\xff\xf3"
     "d\xff\xf9"
     "e\xff\xf1\xff\xef\xff\xf2"
     "f",
     "abcdef", ""},
    {"UnknownCommandLeavesTheStream",
     "a\xff\x41"
     "b",
     "ab", ""},
    {"LoneSeLeavesTheStream",
     "a\xff\xf0"
     "b",
     "ab", ""},
    {"WillIsRefusedWithDont",
     "\xff\xfb\x01"
     "x",
     "x", "\xff\xfe\x01"},
    {"DoIsRefusedWithWont", "\xff\xfd\x18x", "x", "\xff\xfc\x18"},
    {"WontAndDontNeedNoAnswer",
     "\xff\xfc\x01\xff\xfe\x03"
     "x",
     "x", ""},
    {"SuppressGoAheadIsAgreedToOnce", "\xff\xfd\x03\xff\xfd\x03\xff\xfb\x03\xff\xfb\x03", "",
     "\xff\xfb\x03\xff\xfd\x03"},
    {"SuppressGoAheadTurnedOffAndOnAgain",
     "\xff\xfd\x03\xff\xfe\x03\xff\xfd\x03\xff\xfb\x03\xff\xfc\x03", "",
     "\xff\xfb\x03\xff\xfc\x03\xff\xfb\x03\xff\xfd\x03\xff\xfe\x03"},
    {"EveryRequestIsRefusedAgain", "\xff\xfd\x01\xff\xfd\x01", "", "\xff\xfc\x01\xff\xfc\x01"},
    {"SubnegotiationLeavesTheStream",
     "a\xff\xfa\x18\x00VT100\xff\xf0"
     "b"s,
     "ab", ""},
    {"EscapedIacInsideSubnegotiation",
     "a\xff\xfa\x18\x00V\xff\xffT\xff\xf0"
     "b"s,
     "ab", ""},
    {"CrNulIsCr", "quit\r\0next\r\0"s, "quit\rnext\r", ""},
    {"CrLfStays", "quit\r\nnext\r\n", "quit\r\nnext\r\n", ""},
    {"OnlyTheNulAfterCrGoes", "a\r\0\0b\r\r\0"s, "a\r\0b\r\r"s, ""},
    {"CrThenCommandThenNul", "a\r\xff\xf1\0b"s, "a\rb", ""},
    // What the clients in use send: telnet's Ctrl-C in line mode (IP, DO TIMING-MARK),
    // plink's 21 bytes on connect, inetutils telnet's `mode character`.
    {"CtrlCOfTelnetInLineMode", "\xff\xf4\xff\xfd\x06", "", "\xff\xfc\x06"},
    {"OptionsOfPlinkOnConnect",
     "\xff\xfb\x1f\xff\xfb\x20\xff\xfb\x18\xff\xfb\x27\xff\xfd\x01\xff\xfb\x03\xff\xfd\x03", "",
     "\xff\xfe\x1f\xff\xfe\x20\xff\xfe\x18\xff\xfe\x27\xff\xfc\x01\xff\xfd\x03\xff\xfb\x03"},
    {"ModeCharacterOfInetutilsTelnet", "\xff\xfd\x03\xff\xfd\x01", "", "\xff\xfb\x03\xff\xfc\x01"},
};

class TelnetDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecode, GivesTheDataAndTheRefusals) {
  const DecodeCase& c = GetParam();
  const Decoded whole = DecodeWhole(c.wire);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.data, c.data);
  EXPECT_EQ(whole.replies, c.replies);
}

// A recv may end anywhere: between IAC and its command, between CR and NUL.
TEST_P(TelnetDecode, IsTheSameForEverySplit) {
  const DecodeCase& c = GetParam();
  for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
    const Decoded split = DecodeInPieces(c.wire, {cut});
    EXPECT_EQ(split.data, c.data) << "cut at " << cut;
    EXPECT_EQ(split.replies, c.replies) << "cut at " << cut;
  }
  const Decoded bytewise = DecodeInPieces(c.wire, std::vector<size_t>(c.wire.size(), 1));
  EXPECT_EQ(bytewise.data, c.data);
  EXPECT_EQ(bytewise.replies, c.replies);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecode, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Subnegotiation(size_t data_bytes) {
  return "\xff\xfa\x18"s + std::string(data_bytes, 'a') + "\xff\xf0";
}

TEST(TelnetBounds, SubnegotiationUpToTheBoundIsTakenOut) {
  const Decoded d = DecodeWhole("x" + Subnegotiation(TelnetCodec::kMaxSubnegotiation) + "y");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.data, "xy");
}

// Past the bound the bytes would otherwise come out as text: the stream ends
// at the fault, the text before it kept, none after it.
TEST(TelnetBounds, SubnegotiationPastTheBoundEndsTheStream) {
  for (size_t piece : {size_t{1000}, size_t{1}, size_t{1} << 20}) {
    TelnetCodec codec;
    const std::string wire = "x" + Subnegotiation(TelnetCodec::kMaxSubnegotiation + 1) + "y";
    std::string out(wire.size(), '?');
    std::string data;
    bool ok = true;
    for (size_t at = 0; at < wire.size(); at += piece) {
      size_t n = 0;
      ok = codec.Decode(std::string_view(wire).substr(at, piece), out.data(), &n) && ok;
      data.append(out, 0, n);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(data, "x") << "pieces of " << piece;
    EXPECT_NE(codec.failure().find("16384"), std::string::npos) << codec.failure();
    size_t n = 1;
    EXPECT_FALSE(codec.Decode("more", out.data(), &n));
    EXPECT_EQ(n, 0u);
  }
}

TEST(TelnetBounds, EndlessSubnegotiationEndsAtTheBound) {
  TelnetCodec codec;
  std::string chunk(1024, 'a');
  std::string out(chunk.size(), '?');
  size_t n = 0;
  ASSERT_TRUE(codec.Decode("\xff\xfa\x18", out.data(), &n));
  size_t fed = 0;
  while (codec.Decode(chunk, out.data(), &n)) {
    EXPECT_EQ(n, 0u);
    fed += chunk.size();
    ASSERT_LE(fed, TelnetCodec::kMaxSubnegotiation);
  }
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fed, TelnetCodec::kMaxSubnegotiation);
}

// Compression was never offered; libtelnet would inflate whatever follows.
TEST(TelnetBounds, CompressionEndsTheStream) {
  const Decoded d = DecodeWhole(
      "ok\xff\xfa\x56\xff\xf0"
      "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00"s);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.data, "ok");
}

TEST(TelnetBounds, RepliesThatAreNeverTakenEndTheStream) {
  std::string asks;
  while (asks.size() <= TelnetCodec::kMaxWaitingReplies) asks += "\xff\xfd\x01";
  TelnetCodec codec;
  std::string out(asks.size(), '?');
  size_t n = 0;
  EXPECT_TRUE(codec.Decode(asks, out.data(), &n));  // what one piece asks is answered
  EXPECT_GT(codec.replies().size(), TelnetCodec::kMaxWaitingReplies);
  EXPECT_FALSE(codec.Decode("more", out.data(), &n));  // but nothing comes while it waits
  EXPECT_EQ(n, 0u);
  EXPECT_NE(codec.failure().find("does not read"), std::string::npos) << codec.failure();
}

TEST(TelnetBounds, RepliesTakenAsTheyComeNeverEndIt) {
  TelnetCodec codec;
  const std::string asks = "\xff\xfd\x01\xff\xfb\x1f";
  std::string out(asks.size(), '?');
  size_t n = 0;
  for (size_t i = 0; i < 10 * TelnetCodec::kMaxWaitingReplies; ++i) {
    ASSERT_TRUE(codec.Decode(asks, out.data(), &n));
    ASSERT_EQ(codec.replies(), "\xff\xfc\x01\xff\xfe\x1f");
    codec.replies().clear();
  }
}

TEST(TelnetEncode, DoublesEvery0xFF) {
  TelnetCodec codec;
  std::string wire = "kept";
  codec.Encode(
      "a\xff"
      "b\xff\xff",
      &wire);
  EXPECT_EQ(wire,
            "kepta\xff\xff"
            "b\xff\xff\xff\xff");
  codec.Encode("", &wire);
  EXPECT_EQ(wire.size(), 12u);
}

TEST(TelnetEncode, EveryByteComesBackThroughTheDecoder) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  TelnetCodec sender;
  std::string wire;
  sender.Encode(all, &wire);
  const Decoded back = DecodeWhole(wire);
  EXPECT_EQ(back.data, all);
  EXPECT_EQ(back.replies, "");
}

struct CarriedCase {
  size_t wire_taken;
  size_t carried;
  bool split;
};

TEST(TelnetEncode, ShortSendCountsTheBytesItCarried) {
  // "a" FF "b" goes out as a FF FF b.
  const CarriedCase cases[] = {{0, 0, false}, {1, 1, false}, {2, 2, true},
                               {3, 2, false}, {4, 3, false}, {9, 3, false}};
  for (const CarriedCase& c : cases) {
    bool split = true;
    EXPECT_EQ(TelnetCodec::BytesCarried("a\xff"
                                        "b",
                                        c.wire_taken, &split),
              c.carried)
        << "wire " << c.wire_taken;
    EXPECT_EQ(split, c.split) << "wire " << c.wire_taken;
  }
}

}  // namespace
