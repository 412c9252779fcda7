// Finding the registry file: the environment, the conf file beside the
// runtime library, the per-user default (rules in registry_location.h).
#include "platform/automation/registry_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/automation/registry.h"
#include "platform/codepage/shown.h"
#include "platform/loader/loader.h"

namespace automation {
namespace {

// Picks one source and stops there: LocateRegistry tries the environment variable, then a conf
// file, which ReadFile loads and FromConf parses line by line, then PerUserRegistry. Once a conf
// file is found its outcome is final, so a fault comes back as an empty path with an error.
// CurrentRegistry only supplies the directory. Nothing is cached, so a later call sees a changed
// environment or file.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::string PerUserRegistry() {
  std::string base;
  // A relative value is ignored; it would tie the registry to the working directory.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/automation/registry";
}

// The whole file; false with errno set when it cannot be read.
bool ReadFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    // A signal can interrupt the read before any data arrives, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, which LocateRegistry turns into the message.
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The registry that the conf file `conf` (in directory `dir`) names.
RegistryLocation FromConf(const std::string& conf, const std::string& dir,
                          const std::string& contents) {
  RegistryLocation where{"", conf, ""};
  std::istringstream in(contents);
  // Clears the path too, so a bad line after a good one cannot leave a path beside the error.
  auto fault = [&](int line, const std::string& what) {
    where.path.clear();
    where.error = codepage::ShownOnOneLine(conf + ":" + std::to_string(line) + ": " + what,
                                           codepage::kWholeText);
    return where;
  };
  std::string text;
  int number = 0;
  // Line of the first entry; 0 means none yet, as lines count from 1.
  int named_at = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string_view line = Trim(text);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a path may contain one: "registry = /a=b" names /a=b.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fault(number, "expected \"registry = PATH\"");
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key != "registry") return fault(number, "unknown key \"" + std::string(key) + "\"");
    if (named_at)
      return fault(number, "registry given twice (first at line " + std::to_string(named_at) + ")");
    if (value.empty()) return fault(number, "empty registry path");
    named_at = number;
    where.path = value.front() == '/' ? std::string(value) : dir + "/" + std::string(value);
  }
  if (!named_at) return fault(number, "no \"registry = PATH\" line");
  return where;
}

}  // namespace

RegistryLocation LocateRegistry(const std::string& runtime_dir) {
  if (const char* file = std::getenv(kRegistryVariable); file && *file)
    return {file, kRegistryVariable, ""};
  if (!runtime_dir.empty()) {
    const std::string conf = runtime_dir + "/" + kRegistryConfName;
    // Tests existence only, so a file that exists but cannot be opened reaches ReadFile and is
    // reported, not skipped.
    if (access(conf.c_str(), F_OK) == 0) {
      std::string contents;
      if (!ReadFile(conf, &contents))
        return {"", conf,
                codepage::ShownOnOneLine(conf + ": " + std::strerror(errno), codepage::kWholeText)};
      return FromConf(conf, runtime_dir, contents);
    }
  }
  return {PerUserRegistry(), "per-user", ""};
}

RegistryLocation CurrentRegistry() {
  // The function's own address identifies the module: /opt/x/lib/rt.so gives /opt/x/lib. Without a
  // slash the directory is empty, which skips the conf file.
  const std::string library = loader::ModulePath(reinterpret_cast<const void*>(&CurrentRegistry));
  const size_t slash = library.rfind('/');
  return LocateRegistry(slash == std::string::npos ? std::string() : library.substr(0, slash));
}

std::string RegistryPath() {
  return CurrentRegistry().path;
}

}  // namespace automation
