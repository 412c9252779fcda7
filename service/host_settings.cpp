// The host configuration with one service's address and port given by the
// program; see host_settings.h.
#include "service/host_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace svckit32 {
namespace {

// Apply reads the file the variable names now, passes its text through WithServiceSettings, writes
// the result into a fresh temporary directory and only then repoints the variable. The destructor
// undoes this from dir_ and previous_, so the object must outlive any reading of the new file. The
// text rewrite is one pass over the lines, with SectionOf and KeyOf deciding what each line is.
constexpr const char* kConfigVariable = "MXHOST_CONF";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The service a section header names, or nullopt for any other line; a
// header of another kind gives "".
std::optional<std::string_view> SectionOf(std::string_view line) {
  // "[service  mail ]" gives "mail"; "[services]" and a bare "[service]" give "", which still ends
  // the section before them.
  const std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  const std::string_view inner = Trim(t.substr(1, t.size() - 2));
  constexpr std::string_view kService = "service";
  if (inner.substr(0, kService.size()) != kService || inner.size() == kService.size() ||
      (inner[kService.size()] != ' ' && inner[kService.size()] != '\t'))
    return std::string_view();
  return Trim(inner.substr(kService.size()));
}

std::string_view KeyOf(std::string_view line) {
  const size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
}

}  // namespace

std::string WithServiceSettings(std::string_view config, std::string_view service,
                                const std::optional<std::string>& address,
                                const std::optional<uint16_t>& port) {
  std::string out;
  // These views point into the caller's text, so they hold even as config is advanced past them.
  std::vector<std::string_view> kept;  // the section's other keys, in order
  bool inside = false;
  while (!config.empty()) {
    const size_t end = config.find('\n');
    std::string_view body = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    // Trim leaves '\r' alone, so without this a header in a CRLF file would not end in ']' and
    // would be missed.
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    // Only a header changes inside; other lines inherit it. A section that appears twice is
    // therefore merged into one.
    if (const auto section = SectionOf(body)) inside = *section == service;
    if (inside) {
      const std::string_view key = KeyOf(body);
      // A key is dropped only when its replacement was given: with just port 9000, "port = 1" goes
      // but an existing "address = ..." is kept.
      const bool replaced = (key == "address" && address) || (key == "port" && port);
      const bool comment = Trim(body).empty() || Trim(body).front() == '#';
      if (!SectionOf(body) && !replaced && !comment) kept.push_back(body);
      out += "# (written again below) ";
    }
    out += body;
    out += '\n';
  }
  out += "[service " + std::string(service) + "]\n";
  for (std::string_view line : kept) out += std::string(line) + "\n";
  if (address) out += "address = " + *address + "\n";
  if (port) out += "port = " + std::to_string(*port) + "\n";
  return out;
}

HostSettings::~HostSettings() {
  if (!applied_) return;
  if (previous_) {
    setenv(kConfigVariable, previous_->c_str(), 1);
  } else {
    unsetenv(kConfigVariable);
  }
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ignored);
}

std::string HostSettings::Apply(std::string_view service, const std::optional<std::string>& address,
                                const std::optional<uint16_t>& port) {
  in_addr parsed{};
  if (address && inet_pton(AF_INET, address->c_str(), &parsed) != 1)
    return "bad address \"" + *address + "\" (an IPv4 address in dotted form, as 127.0.0.1)";
  std::string base;
  const char* current = std::getenv(kConfigVariable);
  if (current && *current) {
    std::ifstream in(current, std::ios::binary);
    if (!in) return std::string(current) + ": cannot read: " + std::strerror(errno);
    std::ostringstream text;
    text << in.rdbuf();
    base = text.str();
    // Copied because the pointer from getenv may not survive the setenv below.
    previous_ = current;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "svckit32-service-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real directory name afterwards.
  if (!mkdtemp(pattern.data()))
    return "cannot make a directory in " + pattern + ": " + std::strerror(errno);
  dir_ = pattern;
  const std::string path = dir_ + "/host.conf";
  std::ofstream out(path, std::ios::binary);
  out << WithServiceSettings(base, service, address, port);
  // Flushing here brings out open and write errors before the variable points at the file.
  if (!out.flush()) return path + ": cannot write";
  setenv(kConfigVariable, path.c_str(), 1);
  applied_ = true;
  return {};
}

}  // namespace svckit32
