// The host binder: loads a host library at the first call of one of its
// routines, looks the routine up (by name, or by ordinal through the
// library's MxOrdinals table), and converts texts and records between the
// caller's 16-bit characters and the host's 8-bit code page around each call.
//
// A library is looked for first in the directory of the binary that holds
// this binder, then along the usual dlopen search. Loaded libraries stay
// loaded for the life of the process (code may still run in them); a
// successful lookup is kept, a failed one is tried again at the next call.
#include "hostapi/host.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codepage/codepage.h"
#include "platform/host/mxhost.h"
#include "platform/loader/loader.h"

namespace hostapi {
namespace {

constexpr uint16_t kContextInfoOrdinal = 3;

using StartupFn = int32_t (*)(int32_t, const char*, const char*, int32_t, int32_t);
using ServiceFn = int16_t (*)(const char*, MxServiceRecord*);
using AcceptFn = int32_t (*)(int32_t, int32_t, int16_t);
using DeleteFn = int16_t (*)();
using ContextFn = int32_t (*)(int32_t, char*, int32_t, MxContextInfo*);

// The directory of the executable or library this code was linked into.
std::filesystem::path BinderDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&BinderDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The main program's link map has an empty name.
  std::error_code ec;
  std::filesystem::path file = (map != nullptr && map->l_name[0] != '\0')
                                   ? std::filesystem::path(map->l_name)
                                   : std::filesystem::read_symlink("/proc/self/exe", ec);
  return file.parent_path();
}

std::string DlError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

// The handle of "lib" + name + ".so", loaded on first use and never closed.
void* LoadHostLibrary(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;

  std::string file = "lib" + name + ".so";
  std::string beside_error;
  void* handle = nullptr;
  std::filesystem::path dir = BinderDirectory();
  if (!dir.empty()) {
    std::filesystem::path beside = dir / file;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) {
      handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) beside_error = DlError() + "; ";
    }
  }
  if (handle == nullptr) handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw HostError("host library " + file + " cannot be loaded: " + beside_error + DlError());
  }
  loaded.emplace(name, handle);
  return handle;
}

template <typename Fn>
Fn BindByName(const std::string& library, const char* routine) {
  void* address = loader::OwnSymbol(LoadHostLibrary(library), routine);
  if (address == nullptr) {
    throw HostError("host library lib" + library + ".so has no routine " + routine);
  }
  return reinterpret_cast<Fn>(address);
}

template <typename Fn>
Fn BindByOrdinal(const std::string& library, uint16_t ordinal) {
  auto* table =
      static_cast<const MxOrdinal*>(loader::OwnSymbol(LoadHostLibrary(library), "MxOrdinals"));
  if (table == nullptr) throw HostError("host library lib" + library + ".so has no ordinal table");
  for (; table->Ordinal != 0; ++table) {
    if (table->Ordinal == ordinal && table->Proc != nullptr)
      return reinterpret_cast<Fn>(table->Proc);
  }
  throw HostError("host library lib" + library + ".so has no routine with ordinal " +
                  std::to_string(ordinal));
}

template <size_t N>
void ToHostText(const std::array<char16_t, N>& from, char (&to)[N]) {
  for (size_t i = 0; i < N; ++i) to[i] = static_cast<char>(codepage::ToByte(from[i]));
}

template <size_t N>
void FromHostText(const char (&from)[N], std::array<char16_t, N>& to) {
  for (size_t i = 0; i < N; ++i) to[i] = codepage::ToChar(static_cast<unsigned char>(from[i]));
}

MxServiceRecord ToHost(const ServiceRecord& r) {
  MxServiceRecord m{};
  ToHostText(r.Name, m.Name);
  ToHostText(r.Vendor, m.Vendor);
  m.Version = r.Version;
  m.Flags = r.Flags;
  m.Port = r.Port;
  return m;
}

void FromHost(const MxServiceRecord& m, ServiceRecord& r) {
  FromHostText(m.Name, r.Name);
  FromHostText(m.Vendor, r.Vendor);
  r.Version = m.Version;
  r.Flags = m.Flags;
  r.Port = m.Port;
}

MxContextInfo ToHost(const ContextInfo& r) {
  MxContextInfo m{};
  m.Context = r.Context;
  m.Node = r.Node;
  ToHostText(r.UserName, m.UserName);
  std::memcpy(m.Reserved, r.Reserved.data(), sizeof m.Reserved);
  return m;
}

void FromHost(const MxContextInfo& m, ContextInfo& r) {
  r.Context = m.Context;
  r.Node = m.Node;
  FromHostText(m.UserName, r.UserName);
  std::memcpy(r.Reserved.data(), m.Reserved, sizeof m.Reserved);
}

}  // namespace

struct Host::Bindings {
  StartupFn startup = nullptr;
  ServiceFn service = nullptr;
  AcceptFn accept = nullptr;
  DeleteFn remove = nullptr;
  ContextFn context = nullptr;
};

Host::Host(LibraryNames names) : names_(std::move(names)), bound_(std::make_unique<Bindings>()) {}

Host::~Host() = default;

int32_t Host::DrmStartupService(int32_t hWnd, const std::u16string& name,
                                const std::u16string& vendor, int32_t version, int32_t message) {
  if (bound_->startup == nullptr) {
    bound_->startup = BindByName<StartupFn>(names_.drm, "DrmStartupService");
  }
  std::string name8 = codepage::Encode(name);
  std::string vendor8 = codepage::Encode(vendor);
  return bound_->startup(hWnd, name8.c_str(), vendor8.c_str(), version, message);
}

int16_t Host::vbGetServiceByName(const std::u16string& name, ServiceRecord& record) {
  if (bound_->service == nullptr) {
    bound_->service = BindByName<ServiceFn>(names_.vb, "vbGetServiceByName");
  }
  std::string name8 = codepage::Encode(name);
  MxServiceRecord host = ToHost(record);
  int16_t result = bound_->service(name8.c_str(), &host);
  FromHost(host, record);
  return result;
}

int32_t Host::DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) {
  if (bound_->accept == nullptr) {
    bound_->accept = BindByName<AcceptFn>(names_.drm, "DrmAcceptConnection");
  }
  return bound_->accept(listen_socket, hWnd, message);
}

int16_t Host::MarlixServerDeleteContext() {
  if (bound_->remove == nullptr) {
    bound_->remove = BindByName<DeleteFn>(names_.srv, "MarlixServerDeleteContext");
  }
  return bound_->remove();
}

int32_t Host::GetContextInfo(int32_t context, std::u16string& text, int32_t length,
                             ContextInfo& info) {
  if (bound_->context == nullptr) {
    bound_->context = BindByOrdinal<ContextFn>(names_.drm, kContextInfoOrdinal);
  }
  // Room for `length` bytes even when the text is shorter, and a terminator.
  size_t room = std::max(text.size(), static_cast<size_t>(std::max(length, 0)));
  std::string text8 = codepage::Encode(text);
  text8.resize(room + 1, '\0');
  MxContextInfo host = ToHost(info);
  int32_t result = bound_->context(context, text8.data(), length, &host);
  text = codepage::Decode(std::string_view(text8).substr(0, text.size()));
  FromHost(host, info);
  return result;
}

}  // namespace hostapi
