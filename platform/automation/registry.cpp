// The registry file: parsing and writing (format in registry.h), the lock
// around a change, and the Reg* calls over it.
#include "platform/automation/registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "platform/automation/text.h"
#include "platform/automation/typedesc.h"

namespace automation {
namespace {

// Keeps a tree of keys and values in a text file and reads or edits it one call at a time. Queries
// locate the file, load and parse it, then search the tree, with no lock and no cache between
// calls. Changes run through Update, which takes the lock before loading and stores the tree only
// if the edit reports a change. Keys are found by normalized lower-case path, while the spelling
// first written is kept for output. Failures go through RegFail, which leaves its text in this
// per-thread string; later successes do not clear it.
thread_local std::string last_error;

// Random letters and digits in a temporary file's name: 16 of 36, over 80 bits.
constexpr size_t kTempNameLength = 16;

// The registry file in use, or `failure` with the reason when there is none.
HRESULT CurrentFile(HRESULT failure, std::string* path) {
  RegistryLocation where = CurrentRegistry();
  if (where.path.empty()) return RegFail(failure, where.error);
  *path = std::move(where.path);
  return S_OK;
}

// "A\\B\\\\C\\" -> "A\\B\\C"; empty components are dropped.
std::string NormalizeKey(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(key.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// Key paths are written raw between brackets, without the escapes Quote applies, so a break in one
// would split its key line in two.
bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Both line-break characters are escaped, so a value stays on one line, as the line-by-line parser
// needs. Unquote reverses these four escapes and accepts no others.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Reads a quoted text starting at line[*pos]; *pos ends after the closing quote.
bool Unquote(std::string_view line, size_t* pos, std::string* out) {
  // *pos moves only on success; after a failure *out may hold part of the text.
  if (*pos >= line.size() || line[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= line.size()) return false;
    switch (line[i]) {
      case '\\':
      case '"':
        *out += line[i];
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        // An unknown escape fails the whole text instead of being dropped, since a later rewrite
        // would then store something different.
        return false;
    }
  }
  return false;
}

void SetIn(RegTree& tree, std::string_view key, std::string_view name, std::string_view data) {
  const std::string path = NormalizeKey(key);
  RegKey& k = tree[LowerAscii(path)];
  // An empty path marks an entry that the lookup above has just created. An existing key keeps its
  // first spelling, whatever case the caller used this time.
  if (k.path.empty()) k.path = path;
  for (auto& [n, d] : k.values) {
    if (EqualsNoCase(n, name)) {
      d = data;
      return;
    }
  }
  k.values.emplace_back(std::string(name), std::string(data));
}

}  // namespace

// Adds to *tree without clearing it first. On failure the keys read before the bad line stay in
// it, so callers must drop the tree when this fails.
HRESULT ParseRegistryText(std::string_view file, std::string_view text, RegTree* tree) {
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  RegKey* current = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
    // The line is known to hold a non-blank character, so trimming the end stops there and body is
    // never empty.
    std::string_view body = std::string_view(line).substr(start);
    while (body.back() == ' ' || body.back() == '\t') body.remove_suffix(1);
    const std::string where = std::string(file) + ":" + std::to_string(number) + ": ";
    if (body.front() == '[') {
      const std::string path =
          body.back() == ']' ? NormalizeKey(body.substr(1, body.size() - 2)) : std::string();
      // A lone "[" ends up here too: its last character is not ']', so the path stays empty. "[]"
      // and "[\]" normalize to nothing and are refused alike.
      if (path.empty()) return RegFail(REGDB_E_READREGDB, where + "malformed key line");
      RegKey& k = (*tree)[LowerAscii(path)];
      if (k.path.empty()) k.path = path;
      // The pointer stays valid while more keys are added, because std::map does not move its
      // elements. A key opened twice continues the same entry.
      current = &k;
      continue;
    }
    if (!current) return RegFail(REGDB_E_READREGDB, where + "value outside a key");
    std::string name;
    size_t pos = 0;
    if (body.front() == '@') {
      pos = 1;
    } else if (!Unquote(body, &pos, &name)) {
      return RegFail(REGDB_E_READREGDB, where + "malformed value name");
    }
    std::string data;
    // After a name, pos is just past '@' or the closing quote, so '=' must follow with no blank
    // between. The comma expression steps over it before Unquote looks for the opening quote.
    if (pos >= body.size() || body[pos] != '=' || (++pos, !Unquote(body, &pos, &data)) ||
        body.find_first_not_of(" \t", pos) != std::string_view::npos)
      return RegFail(REGDB_E_READREGDB, where + "malformed value");
    SetIn(*tree, current->path, name, data);
  }
  return S_OK;
}

std::string RegistryText(const RegTree& tree) {
  std::string out =
      "# Automation registry. [key] opens a key; @ is its default value.\n"
      "# Written by the automation runtime; edits must keep this format.\n";
  // Keys come out in the order of their lower-case paths and values in the order they were added.
  // A key without values still gets its line, so it survives a rewrite. Comments are not in the
  // tree and do not.
  for (const auto& [lower, key] : tree) {
    out += "[" + key.path + "]\n";
    for (const auto& [name, data] : key.values)
      out += (name.empty() ? std::string("@") : Quote(name)) + "=" + Quote(data) + "\n";
  }
  return out;
}

namespace {

HRESULT Load(const std::string& path, RegTree* tree) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return S_OK;  // no registrations yet
    return RegFail(REGDB_E_READREGDB, path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[8192];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is taken before close, which may change errno.
      const std::string reason = std::strerror(errno);
      close(fd);
      return RegFail(REGDB_E_READREGDB, path + ": " + reason);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ParseRegistryText(path, text, tree);
}

// Creates each missing parent from the top down: for /a/b it tries /a, then /a/b. Starting at 1
// skips the leading slash, and a directory that already exists counts as success.
bool MakeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Holds the registry's lock file for one read-modify-write.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    // The lock is on a separate file because Store replaces the registry by rename. A lock on the
    // registry itself would stay with the old file, and the next writer would lock the new one
    // without waiting.
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A new file "<path>.<random>.tmp" beside `path`: created here and now
// (O_EXCL), never through a link, under a name nobody can have prepared for.
// Its descriptor, or -1 with errno set.
int CreateTemporaryBeside(const std::string& path, std::string* temp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[kTempNameLength];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // An interrupted call uses up one of the eight attempts, as a name already taken does.
      if (errno == EINTR) continue;
      return -1;
    }
    *temp = path + ".";
    for (unsigned char r : random) *temp += kLetters[r % (sizeof kLetters - 1)];
    *temp += ".tmp";
    const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is worth another random name; other errors would recur, so they go
    // straight to the caller with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

HRESULT Store(const std::string& path, const RegTree& tree) {
  const std::string text = RegistryText(tree);
  std::string temp;
  const int fd = CreateTemporaryBeside(path, &temp);
  if (fd < 0) return RegFail(REGDB_E_WRITEREGDB, path + ".*.tmp: " + std::strerror(errno));
  size_t done = 0;
  // write may accept only part of the text, so the loop resumes at the first byte not yet written.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the registry's name is not given to a file
  // whose contents have not reached the disk.
  const bool ok = done == text.size() && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  // If writing failed, rename is not tried and the registry stays as it was. The reason then comes
  // from saved, as close may have changed errno; otherwise it is rename's own.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(ok ? errno : saved);
    unlink(temp.c_str());
    return RegFail(REGDB_E_WRITEREGDB, path + ": " + reason);
  }
  return S_OK;
}

// Runs one change under the lock: read the file, edit, write it back.
template <typename Edit>
HRESULT Update(Edit edit) {
  std::string path;
  if (HRESULT hr = CurrentFile(REGDB_E_WRITEREGDB, &path); FAILED(hr)) return hr;
  if (!MakeDirectories(Directory(path)))
    return RegFail(REGDB_E_WRITEREGDB, Directory(path) + ": " + std::strerror(errno));
  // The directory must exist before the lock file can be created in it, and the lock must be held
  // before Load. Loading first would let two writers start from the same contents and one lose its
  // change.
  WriteLock lock(path);
  if (!lock.held()) {
    // O_NOFOLLOW reports a link as ELOOP, whose usual text would mislead.
    const std::string reason =
        errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno);
    return RegFail(REGDB_E_WRITEREGDB, path + ".lock: " + reason);
  }
  RegTree tree;
  if (HRESULT hr = Load(path, &tree); FAILED(hr)) return hr;
  // An edit that leaves this alone gets its tree stored; one that sets it to false leaves the file
  // untouched and the caller receives S_FALSE.
  bool changed = true;
  if (HRESULT hr = edit(tree, &changed); FAILED(hr)) return hr;
  return changed ? Store(path, tree) : S_FALSE;
}

// Both paths must be normalized and lower-case. The backslash test keeps siblings apart: a\bc
// starts with a\b but is not under it, and a key is not under itself.
bool IsUnder(const std::string& lower_path, const std::string& lower_key) {
  return lower_path.size() > lower_key.size() &&
         lower_path.compare(0, lower_key.size(), lower_key) == 0 &&
         lower_path[lower_key.size()] == '\\';
}

HRESULT CheckValue(const RegValue& v) {
  if (NormalizeKey(v.key).empty()) return RegFail(E_INVALIDARG, "empty key path");
  if (HasLineBreak(v.key)) return RegFail(E_INVALIDARG, "line break in key path");
  return S_OK;
}

}  // namespace

HRESULT RegFail(HRESULT hr, std::string message) {
  last_error = std::move(message);
  return hr;
}

std::string RegLastError() {
  return last_error;
}

HRESULT RegSetValues(const std::vector<RegValue>& values) {
  // Each value is checked before Update starts, so a bad one at the end of the list leaves the
  // file and its lock alone.
  for (const RegValue& v : values) {
    if (HRESULT hr = CheckValue(v); FAILED(hr)) return hr;
  }
  return Update([&](RegTree& tree, bool*) {
    for (const RegValue& v : values) SetIn(tree, v.key, v.name, v.data);
    return S_OK;
  });
}

HRESULT RegSetValue(std::string_view key, std::string_view name, std::string_view data) {
  return RegSetValues({{std::string(key), std::string(name), std::string(data)}});
}

HRESULT RegQueryValue(std::string_view key, std::string_view name, std::string* data) {
  std::string path;
  if (HRESULT hr = CurrentFile(REGDB_E_READREGDB, &path); FAILED(hr)) return hr;
  RegTree tree;
  if (HRESULT hr = Load(path, &tree); FAILED(hr)) return hr;
  const auto it = tree.find(LowerAscii(NormalizeKey(key)));
  if (it != tree.end()) {
    for (const auto& [n, d] : it->second.values) {
      if (EqualsNoCase(n, name)) {
        // A null data turns the call into a test of whether the value exists.
        if (data) *data = d;
        return S_OK;
      }
    }
  }
  return RegFail(REGDB_E_KEYMISSING,
                 std::string(key) + ": no value " +
                     (name.empty() ? std::string("(default)") : std::string(name)));
}

bool RegKeyExists(std::string_view key) {
  std::string path;
  RegTree tree;
  // A registry that cannot be located or read also gives false; RegLastError then has the reason.
  if (FAILED(CurrentFile(REGDB_E_READREGDB, &path)) || FAILED(Load(path, &tree))) return false;
  const std::string lower = LowerAscii(NormalizeKey(key));
  // The root, an empty path, exists whenever the registry can be read, even with no keys in it.
  if (lower.empty() || tree.count(lower)) return true;
  // A key need not be listed itself: with only a\b\c in the file, a\b exists. The search starts at
  // "a\b\", where the first descendant would be, past siblings such as "a\b c".
  const auto it = tree.lower_bound(lower + "\\");
  return it != tree.end() && IsUnder(it->first, lower);
}

HRESULT RegEnumKeys(std::string_view key, std::vector<std::string>* names) {
  std::string path;
  if (HRESULT hr = CurrentFile(REGDB_E_READREGDB, &path); FAILED(hr)) return hr;
  RegTree tree;
  if (HRESULT hr = Load(path, &tree); FAILED(hr)) return hr;
  const std::string lower = LowerAscii(NormalizeKey(key));
  std::set<std::string> seen;
  names->clear();
  for (const auto& [path, k] : tree) {
    size_t start = 0;
    if (!lower.empty()) {
      if (!IsUnder(path, lower)) continue;
      start = lower.size() + 1;
    }
    const size_t end = path.find('\\', start);
    // Positions found in the lower-case path also fit k.path, as ASCII lower-casing keeps the
    // length. The child is thus returned in its written case.
    const std::string child = k.path.substr(start, end == std::string::npos ? end : end - start);
    // Several descendants can share one child: a\b\c and a\B\d both give b under a, so it is
    // reported once, in the spelling met first.
    if (seen.insert(LowerAscii(child)).second) names->push_back(child);
  }
  return S_OK;
}

HRESULT RegDeleteTrees(const std::vector<std::string>& keys) {
  std::vector<std::string> lowers;
  for (const std::string& key : keys) {
    lowers.push_back(LowerAscii(NormalizeKey(key)));
    // Refusing an empty path keeps a delete from matching the whole registry, since every path
    // starts with the empty string.
    if (lowers.back().empty()) return RegFail(E_INVALIDARG, "empty key path");
  }
  return Update([&](RegTree& tree, bool* changed) {
    *changed = false;
    for (const std::string& lower : lowers) {
      // Everything under `lower` sorts after it among the paths that start
      // with it; stop at the first path without that start.
      for (auto it = tree.lower_bound(lower);
           it != tree.end() && it->first.compare(0, lower.size(), lower) == 0;) {
        // Siblings can sort between a key and its subkeys: "a\b c" comes after a\b but before
        // a\b\c, because a space sorts below a backslash. They are stepped over, not taken as the
        // end.
        if (it->first == lower || IsUnder(it->first, lower)) {
          it = tree.erase(it);
          *changed = true;
        } else {
          ++it;
        }
      }
    }
    return S_OK;
  });
}

HRESULT RegDeleteTree(std::string_view key) {
  return RegDeleteTrees({std::string(key)});
}

}  // namespace automation
