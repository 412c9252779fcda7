// The lines of bench/loadgen's load, shared with bench/sink, which replays
// them as the test service would echo them: a line is "L<number> " padded
// with dots to its length, then CR LF. In the comparison workloads a line's
// number tells its sender: sender * kSeqStride + the line's index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace load {

constexpr int64_t kSeqStride = 1'000'000'000;
constexpr std::string_view kWelcome = "Welcome!";
constexpr std::string_view kEchoMark = "ECHO:";

inline std::string MakeLine(int64_t seq, int line_bytes) {
  std::string line = "L" + std::to_string(seq) + " ";
  line.resize(static_cast<size_t>(line_bytes), '.');
  line += "\r\n";
  return line;
}

}  // namespace load
