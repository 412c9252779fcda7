// Finding the regsvr and the server library that a failed creation should
// name, and the command made of them (rules in register_advice.h).
#include "platform/automation/register_advice.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/loader/loader.h"

namespace automation {
namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// A table of the file larger than this is not read: no shared object's
// symbols come near it, and a damaged header cannot make us allocate more.
constexpr uint64_t kMaxTableBytes = 64u << 20;

// "/a/b/lib" -> "/a/b"; "/lib" -> "" (the root, so that "" + "/bin" is "/bin").
std::string Parent(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

bool ExecutableFile(const std::string& path) {
  // Directories usually have execute permission too, so access alone would accept one; the
  // regular-file test rules that out. stat follows links, so a link to a program counts.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd;
  // A failed open leaves -1, which is not closed. The struct must not be copied, as both copies
  // would close the same descriptor.
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads exactly `size` bytes or fails. The bound is checked by subtraction because offset + size
// could wrap: with file_size 100 and offset 90, a size of 20 exceeds the remaining 10 and is
// refused. pread may return less than asked, hence the loop; 0 means that the file ended early.
bool ReadAt(int fd, uint64_t offset, uint64_t size, uint64_t file_size, void* out) {
  if (offset > file_size || size > file_size - offset) return false;
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

std::optional<std::string> ReadTable(int fd, const Elf64_Shdr& section, uint64_t file_size) {
  // The limit is tested before the allocation, since sh_size comes from the file.
  if (section.sh_size > kMaxTableBytes) return std::nullopt;
  std::string bytes(section.sh_size, '\0');
  if (!ReadAt(fd, section.sh_offset, section.sh_size, file_size, bytes.data())) return std::nullopt;
  return bytes;
}

// The NUL-terminated name at `offset` of a string table; empty when outside it.
std::string_view NameAt(const std::string& strings, uint64_t offset) {
  if (offset >= strings.size()) return {};
  const std::string_view rest(strings.data() + offset, strings.size() - offset);
  // Without a NUL, find returns npos and the view runs to the end of the table. The view points
  // into `strings` and lasts only as long as it.
  return rest.substr(0, rest.find('\0'));
}

struct ServerFile {
  bool serves = false;  // defines both DllGetClassObject and DllRegisterServer
  std::string soname;
};

// What the dynamic symbol table and the dynamic section of `path` say, read
// from the file: nothing of it is loaded or run.
ServerFile ReadServerFile(const std::string& path) {
  ServerFile result;
  const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return result;
  const auto size = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr header{};
  // The read comes first in the chain, so the fields are tested only once they are filled. The
  // entry size must match because the section headers are read straight into an array of
  // Elf64_Shdr.
  if (!ReadAt(file.fd, 0, sizeof header, size, &header) ||
      std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
    return result;
  // e_shnum has 16 bits, so at 64 bytes each the headers stay under 4 MiB and need no limit of
  // their own.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(file.fd, header.e_shoff, sections.size() * sizeof(Elf64_Shdr), size, sections.data()))
    return result;
  bool get_class_object = false;
  bool register_server = false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC) continue;
    // For both section types sh_link is the index of the string table that holds their names; it
    // is used as an index into `sections` below.
    if (section.sh_link >= sections.size()) continue;
    const std::optional<std::string> table = ReadTable(file.fd, section, size);
    const std::optional<std::string> strings = ReadTable(file.fd, sections[section.sh_link], size);
    if (!table || !strings) continue;
    if (section.sh_type == SHT_DYNSYM) {
      // A partial entry at the end is left out: in a table of 50 bytes with 24-byte symbols the
      // loop reads at 0 and 24 and stops at 48. Each entry is copied out because the string's
      // bytes need not be aligned for the struct.
      for (size_t at = 0; at + sizeof(Elf64_Sym) <= table->size(); at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol{};
        std::copy_n(table->data() + at, sizeof symbol, reinterpret_cast<char*>(&symbol));
        // The table lists imports too; a library that merely calls another's DllGetClassObject has
        // it as undefined and must not pass for a server.
        if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
        const std::string_view name = NameAt(*strings, symbol.st_name);
        get_class_object |= name == "DllGetClassObject";
        register_server |= name == "DllRegisterServer";
      }
    } else {
      for (size_t at = 0; at + sizeof(Elf64_Dyn) <= table->size(); at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry{};
        std::copy_n(table->data() + at, sizeof entry, reinterpret_cast<char*>(&entry));
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_SONAME) result.soname = NameAt(*strings, entry.d_un.d_val);
      }
    }
  }
  result.serves = get_class_object && register_server;
  return result;
}

// Whether the library at `path`, loaded, hands out a class factory for `clsid`.
bool ServesClass(const std::string& path, REFCLSID clsid) {
  void* handle = loader::OpenLibrary(path);
  if (!handle) return false;
  bool serves = false;
  if (auto get =
          reinterpret_cast<DllGetClassObjectFn>(loader::OwnSymbol(handle, "DllGetClassObject"))) {
    IClassFactory* factory = nullptr;
    if (SUCCEEDED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) && factory) {
      factory->Release();
      serves = true;
    }
  }
  dlclose(handle);
  return serves;
}

bool LibraryName(std::string_view name) {
  // The suffix must end the name or be followed by a dot: "libx.so" and "libx.so.1" pass,
  // "libx.sock" does not.
  return name.substr(0, 3) == "lib" &&
         (name.ends_with(".so") || name.find(".so.") != std::string_view::npos);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Device and inode together identify a file, so links to it compare equal; a path that cannot be
  // examined equals nothing, itself included.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string FindRegsvr(const std::string& runtime_dir) {
  if (runtime_dir.empty()) return {};
  // For "/opt/x/lib" these are "/opt/x/lib/regsvr", "/opt/x/bin/regsvr" and "/opt/bin/regsvr"; the
  // first executable one wins.
  for (const std::string& candidate : {runtime_dir + "/regsvr", Parent(runtime_dir) + "/bin/regsvr",
                                       Parent(Parent(runtime_dir)) + "/bin/regsvr"}) {
    if (ExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string FindServerLibrary(const std::string& runtime_dir, REFCLSID clsid) {
  if (runtime_dir.empty()) return {};
  std::vector<std::string> names;
  if (DIR* dir = opendir(runtime_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (LibraryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting makes the choice repeatable when several libraries serve
  // the class.
  std::sort(names.begin(), names.end());
  // Names of one file (a library and its version links) are looked at once.
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& name : names) {
    const std::string path = runtime_dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::find(seen.begin(), seen.end(), std::pair(st.st_dev, st.st_ino)) != seen.end())
      continue;
    // Recorded before the checks, so a file that fails them is not read or loaded again under
    // another name.
    seen.emplace_back(st.st_dev, st.st_ino);
    const ServerFile file = ReadServerFile(path);
    if (!file.serves || !ServesClass(path, clsid)) continue;
    // The soname is preferred to the name found first: if "libx.so" links to the file whose soname
    // is "libx.so.1", the latter is returned, provided it is the same file in this directory.
    const std::string by_soname = runtime_dir + "/" + file.soname;
    if (!file.soname.empty() && file.soname.find('/') == std::string::npos &&
        SameFile(by_soname, path))
      return by_soname;
    return path;
  }
  return {};
}

std::string ShellWord(const std::string& word) {
  constexpr std::string_view kLiteral =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=/.,:@%";
  if (!word.empty() && word.find_first_not_of(kLiteral) == std::string::npos) return word;
  std::string quoted = "'";
  // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added and
  // the string reopened: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string RegisterAdvice(const std::string& runtime_dir, const RegistryLocation& where,
                           REFCLSID clsid, const std::string& registered) {
  if (where.path.empty()) return {};
  const std::string library = FindServerLibrary(runtime_dir, clsid);
  // The class is already registered to this very file, so registering it again would not cure the
  // failure.
  if (!library.empty() && !registered.empty() && SameFile(library, registered)) return {};
  const std::string regsvr = FindRegsvr(runtime_dir);
  if (regsvr.empty()) {
    return "; register " + (library.empty() ? std::string("its server library") : library) +
           " with regsvr (there is none beside the runtime in " + runtime_dir + ")";
  }
  std::string command;
  // The registry was chosen by this variable, so the command sets it too; otherwise regsvr could
  // write to a registry other than the one the runtime reads.
  if (where.origin == kRegistryVariable)
    command = std::string(kRegistryVariable) + "=" + ShellWord(where.path) + " ";
  command += ShellWord(regsvr) + " ";
  if (library.empty())
    return "; no library beside the runtime in " + runtime_dir +
           " serves it: register the one that does with: " + command + "LIBRARY";
  return "; register it with: " + command + ShellWord(library);
}

}  // namespace automation
