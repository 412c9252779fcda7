// The host stand-in's configuration: the address and port each service
// listens on, its optional limit of clients per source address, whether its
// connections speak telnet, and the host contexts with their users' names. Read from the
// file that MXHOST_CONF names, else the embedded default (every service on
// 127.0.0.1, port 0 so the system picks one, no contexts). The format is
// described in docs/host-configuration.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mxhost {

constexpr const char* kConfigVariable = "MXHOST_CONF";
constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1, host byte order

// The highest limit of clients per address. A newcomer from an address at
// its limit costs one look at each of that address's connections (a system
// call each, some microseconds), so the bound keeps a refusal to about a
// millisecond; an address allowed more than this many is hardly limited.
constexpr uint32_t kMaxClientsPerAddressBound = 1000;

struct ServiceSettings {
  uint32_t address = kLoopbackAddress;  // IPv4, host byte order
  uint16_t port = 0;                    // 0: the system picks a free port
  // Open connections from one source address; 0: no limit.
  uint32_t max_clients_per_address = 0;
  // Its connections speak telnet (platform/sockets/telnet_codec.h): option
  // requests refused (suppress-go-ahead alone agreed to), commands taken
  // out, 0xFF doubled on the way out. Off: every byte passes as it is.
  bool telnet = false;
  bool operator==(const ServiceSettings&) const = default;
};

struct Config {
  // Keys and names are 8-bit text of the system code page.
  std::map<std::string, ServiceSettings> services;
  std::map<int32_t, std::string> contexts;  // context number -> user name

  // The listed settings of a service, or the defaults for one not listed.
  ServiceSettings SettingsOf(const std::string& service) const;
  bool operator==(const Config&) const = default;
};

// A [service NAME] header as the file wrote it.
struct ServiceSection {
  std::string name;     // the key in Config::services: 8-bit text of the code page
  std::string written;  // NAME as in the file (UTF-8)
  int line = 0;
};

struct ConfigResult {
  bool ok = false;
  Config config;                         // meaningful only when ok
  std::string error;                     // "file:line: what is wrong" when not ok
  std::string file;                      // the file read; empty for the embedded default
  std::vector<ServiceSection> sections;  // in the order of the file
};

// Parses the text of a configuration file; file_name only labels errors.
// The first fault ends the parse.
ConfigResult ParseConfig(std::string_view text, std::string_view file_name);

// The file named by MXHOST_CONF (unset or empty: the embedded default).
ConfigResult LoadConfig();

// What the host says when `service` (8-bit text of the code page) is about
// to start on the defaults although the file has service sections: that
// none is its own, naming a section whose name differs from it only in
// case or blanks if there is one (the first such), and what it uses
// instead; for example
//   service "SVCKIT32 Test": no [service SVCKIT32 Test] section in host.conf
//   (there is [service svckit32 test] at line 3: names must match exactly);
//   using 127.0.0.1 and a port the system picks
// Empty when the service has its section, when the file has no service
// section at all, or when no file was read.
std::string MissingSectionNote(const ConfigResult& result, std::string_view service);

}  // namespace mxhost
