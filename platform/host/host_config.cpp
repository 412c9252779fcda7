// Reads the host stand-in's configuration file. Strict: the first line that
// does not fit the format ends the parse with its file name and line number,
// and nothing is guessed.
#include "platform/host/host_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/codepage/codepage.h"
#include "platform/codepage/shown.h"

namespace mxhost {
namespace {

// Turns the configuration text into settings in one pass, line by line. A parser remembers the
// current section and hands each key and value to small converters that return empty on bad input;
// the first error stops it and discards what was gathered. Error texts are built from raw input
// and made printable once, as they leave, since a second pass would double the backslashes again.
// Names are stored in code page bytes, the form in which services are looked up, and the file's
// own spelling is kept beside them for messages. The file reader and the note on a missing section
// work around that parser.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// UTF-8 to the system code page, one byte per code point; a code point the
// code page lacks becomes '?'. Empty on malformed UTF-8 (overlong forms,
// surrogates, truncated or stray continuation bytes).
std::optional<std::string> Utf8ToCodePage(std::string_view in) {
  // DecodeUtf8 leaves the position unchanged on malformed input, so the loop must return there or
  // it would never end.
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const int32_t cp = codepage::DecodeUtf8(in, &i);
    if (cp < 0) return std::nullopt;
    // The range check comes before the cast, which would cut a larger code point to 16 bits:
    // U+10041 would turn into "A" instead of "?".
    out.push_back(static_cast<char>(cp <= 0xFFFF ? codepage::ToByte(static_cast<char16_t>(cp))
                                                 : static_cast<unsigned char>('?')));
  }
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keep the value at 99999 or below, so 32 bits cannot overflow before the
  // range check. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// 1 to kMaxClientsPerAddressBound, decimal digits only.
std::optional<uint32_t> ParseClientLimit(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  // Ten digits can reach 9999999999, more than 32 bits hold, hence the wider type until the range
  // is checked.
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused because it means "no limit" in ServiceSettings; a file gets that by leaving
  // the key out.
  if (value < 1 || value > kMaxClientsPerAddressBound) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> ParseAddress(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  in_addr addr{};
  // The view need not end in a zero byte, so a terminated copy is passed. Any result but 1 means
  // the text is not a dotted IPv4 address, which includes an empty value.
  if (inet_pton(AF_INET, std::string(s).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// yes or no, as written: a switch that reads anything else as either would
// leave the service in a mode nobody asked for.
std::optional<bool> ParseSwitch(std::string_view s) {
  if (s == "yes") return true;
  if (s == "no") return false;
  return std::nullopt;
}

// Decimal, an optional leading '-', within 32 bits.
std::optional<int32_t> ParseContextNumber(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The magnitude may reach 2147483648 here so that -2147483648 can be read; the same number
    // without a sign is refused after the loop. Checking at each digit also keeps a very long
    // number from overflowing 64 bits.
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// What a file that is not a regular one is, for the refusal.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// The whole file, or empty with `why` set. Only a regular file is read: a
// FIFO or a device could block start-up for good or never end. The open does
// not wait for a FIFO's writer, so the check comes before any wait.
std::optional<std::string> ReadFile(const char* path, std::string* why) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file examined is the one
  // that is read. On each failure the reason is put into words before close, which may change
  // errno.
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal that arrives before any data is read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

class Parser {
 public:
  explicit Parser(std::string_view file_name) : file_name_(file_name) {}

  ConfigResult Run(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      text.remove_prefix(kByteOrderMark.size());
    }
    while (!text.empty() || line_number_ == 0) {
      ++line_number_;
      size_t end = text.find('\n');
      std::string_view line = Trim(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (auto error = ParseLine(line)) {
        return {false,
                {},
                codepage::ShownOnOneLine(
                    file_name_ + ":" + std::to_string(line_number_) + ": " + *error,
                    codepage::kWholeText),
                file_name_,
                {}};
      }
    }
    return {true, std::move(config_), {}, file_name_, std::move(sections_)};
  }

 private:
  enum class Section { kNone, kService, kContexts };

  // Empty when the line is fine, else what is wrong with it.
  std::optional<std::string> ParseLine(std::string_view line) {
    // A "#" opens a comment only as the first character after blanks; later in a line it belongs
    // to the key or value.
    if (line.empty() || line.front() == '#') return std::nullopt;
    if (line.front() == '[') return ParseSectionHeader(line);
    // The split is at the first "=", so a value may itself contain one, while a key cannot.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "line without \"=\": " + Quoted(line);
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    switch (section_) {
      case Section::kService:
        return ParseServiceKey(key, value);
      case Section::kContexts:
        return ParseContext(key, value);
      case Section::kNone:
        break;
    }
    return Quoted(key) + " outside any section";
  }

  std::optional<std::string> ParseSectionHeader(std::string_view line) {
    if (line.back() != ']') return "section header without closing \"]\": " + Quoted(line);
    std::string_view inner = Trim(line.substr(1, line.size() - 2));
    if (inner == "contexts") {
      section_ = Section::kContexts;
      return std::nullopt;
    }
    constexpr std::string_view kService = "service";
    if (inner.substr(0, kService.size()) == kService && inner.size() > kService.size() &&
        (inner[kService.size()] == ' ' || inner[kService.size()] == '\t')) {
      std::string_view name = Trim(inner.substr(kService.size()));
      auto converted = Utf8ToCodePage(name);
      if (!converted) return "service name is not valid UTF-8";
      if (config_.services.count(*converted)) return "service " + Quoted(name) + " listed twice";
      sections_.push_back({*converted, std::string(name), line_number_});
      service_ = &config_.services[*converted];
      seen_address_ = seen_port_ = seen_limit_ = seen_telnet_ = false;
      section_ = Section::kService;
      return std::nullopt;
    }
    if (inner == kService) return "service section without a name";
    return "unknown section [" + std::string(inner) + "]";
  }

  std::optional<std::string> ParseServiceKey(std::string_view key, std::string_view value) {
    if (key == "address") {
      if (seen_address_) return "\"address\" given twice in one service section";
      auto address = ParseAddress(value);
      if (!address) return "bad address " + Quoted(value) + " (an IPv4 address such as 127.0.0.1)";
      service_->address = *address;
      seen_address_ = true;
      return std::nullopt;
    }
    if (key == "port") {
      if (seen_port_) return "\"port\" given twice in one service section";
      auto port = ParsePort(value);
      if (!port) return "bad port " + Quoted(value) + " (0 to 65535)";
      service_->port = *port;
      seen_port_ = true;
      return std::nullopt;
    }
    if (key == kLimitKey) {
      if (seen_limit_) return Quoted(kLimitKey) + " given twice in one service section";
      auto limit = ParseClientLimit(value);
      if (!limit) {
        return "bad " + std::string(kLimitKey) + " " + Quoted(value) + " (1 to " +
               std::to_string(kMaxClientsPerAddressBound) + ")";
      }
      service_->max_clients_per_address = *limit;
      seen_limit_ = true;
      return std::nullopt;
    }
    if (key == "telnet") {
      if (seen_telnet_) return "\"telnet\" given twice in one service section";
      auto telnet = ParseSwitch(value);
      if (!telnet) return "bad telnet " + Quoted(value) + " (yes or no)";
      service_->telnet = *telnet;
      seen_telnet_ = true;
      return std::nullopt;
    }
    return "unknown key " + Quoted(key) + " in a service section (address, port, " +
           std::string(kLimitKey) + " or telnet)";
  }

  std::optional<std::string> ParseContext(std::string_view key, std::string_view value) {
    auto context = ParseContextNumber(key);
    if (!context) return "bad context number " + Quoted(key) + " (a 32-bit decimal integer)";
    // The number is compared, not its spelling: "7" and "007" are the same context.
    if (config_.contexts.count(*context)) return "context " + std::string(key) + " given twice";
    // An empty value is accepted and gives the context an empty user name.
    auto name = Utf8ToCodePage(value);
    if (!name) return "user name is not valid UTF-8";
    config_.contexts[*context] = std::move(*name);
    return std::nullopt;
  }

  static constexpr std::string_view kLimitKey = "max clients per address";

  std::string file_name_;
  int line_number_ = 0;
  Config config_;
  std::vector<ServiceSection> sections_;
  Section section_ = Section::kNone;
  ServiceSettings* service_ = nullptr;
  bool seen_address_ = false;
  bool seen_port_ = false;
  bool seen_limit_ = false;
  bool seen_telnet_ = false;
};

// A name as the near-match compares it: ASCII letters in lower case, blanks
// (spaces and tabs) left out.
std::string Folded(std::string_view name) {
  // Other bytes pass unchanged, so accented letters that differ in case do not match. "SVCKIT32
  // Test" and "svckit32test" both fold to "svckit32test".
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// 8-bit text of the code page as UTF-8.
std::string CodePageToUtf8(std::string_view text) {
  std::string out;
  for (char byte : text) {
    const char16_t c = codepage::ToChar(static_cast<unsigned char>(byte));
    // Three bytes are enough for any 16-bit character. Byte 0x80 of the code page is U+20AC and
    // becomes E2 82 AC; byte 0xE9 is U+00E9 and becomes C3 A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "127.0.0.1 and a port the system picks": what a service without a
// section of its own gets.
std::string DefaultsText() {
  // The text is taken from a default-constructed ServiceSettings, so it follows the defaults if
  // they change.
  const ServiceSettings defaults;
  in_addr addr{htonl(defaults.address)};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  const std::string port =
      defaults.port == 0 ? "a port the system picks" : "port " + std::to_string(defaults.port);
  return std::string(text) + " and " + port;
}

}  // namespace

std::string MissingSectionNote(const ConfigResult& result, std::string_view service) {
  if (!result.ok || result.file.empty() || result.sections.empty() ||
      result.config.services.count(std::string(service)))
    return {};
  const std::string name = CodePageToUtf8(service);
  std::string note =
      "service " + Quoted(name) + ": no [service " + name + "] section in " + result.file;
  const std::string folded = Folded(service);
  for (const ServiceSection& section : result.sections) {
    if (Folded(section.name) != folded) continue;
    note += " (there is [service " + section.written + "] at line " + std::to_string(section.line) +
            ": names must match exactly)";
    break;
  }
  return codepage::ShownOnOneLine(note + "; using " + DefaultsText(), codepage::kWholeText);
}

ServiceSettings Config::SettingsOf(const std::string& service) const {
  auto it = services.find(service);
  // An unlisted service gets defaults without being added to the map, so the configuration keeps
  // showing which services the file named.
  return it == services.end() ? ServiceSettings{} : it->second;
}

ConfigResult ParseConfig(std::string_view text, std::string_view file_name) {
  return Parser(file_name).Run(text);
}

ConfigResult LoadConfig() {
  const char* path = std::getenv(kConfigVariable);
  if (path == nullptr || *path == '\0') return {true, {}, {}, {}, {}};
  std::string why;
  auto text = ReadFile(path, &why);
  if (!text)
    return {
        false,
        {},
        codepage::ShownOnOneLine(std::string(path) + ": cannot read: " + why, codepage::kWholeText),
        path,
        {}};
  return ParseConfig(*text, path);
}

}  // namespace mxhost
