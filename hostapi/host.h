// The five host server routines as the kit and the test program call them,
// with their records held in 16-bit characters. Each call converts its texts
// and records whole to the host's 8-bit form (the system code page) before
// the call and back after it. A routine is bound at its first call: its
// library is loaded by name and the routine looked up by name, or by ordinal
// for GetContextInfo. A library "lib<name>.so" is looked for first in the
// directory of the binary that holds this code, then along the usual dlopen
// search path; it stays loaded for the life of the process. A bound routine
// is kept for the life of the Host object. A library or routine that cannot
// be bound throws HostError, which the calling member's trap absorbs; the
// next call tries again.
//
// Texts cross as NUL-terminated 8-bit text, so a text stops at its first
// zero character.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace hostapi {

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ServiceRecord as the caller holds it; 140 bytes in the host's form.
struct ServiceRecord {
  std::array<char16_t, 64> Name{};
  std::array<char16_t, 64> Vendor{};
  int32_t Version = 0;
  int32_t Flags = 0;
  int32_t Port = 0;
};

// ContextInfo as the caller holds it; 896 bytes in the host's form, of which
// only UserName (72 characters at byte offset 8) is read by this system.
struct ContextInfo {
  int32_t Context = 0;
  int32_t Node = 0;
  std::array<char16_t, 72> UserName{};
  std::array<uint8_t, 816> Reserved{};
};

// Library names as the host ships them; tests substitute fixtures.
struct LibraryNames {
  std::string drm = "mxdrm32";
  std::string vb = "mxvb";
  std::string srv = "mxsrv";
};

class Host {
 public:
  explicit Host(LibraryNames names = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int32_t DrmStartupService(int32_t hWnd, const std::u16string& name, const std::u16string& vendor,
                            int32_t version, int32_t message);
  int16_t vbGetServiceByName(const std::u16string& name, ServiceRecord& record);
  int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message);
  int16_t MarlixServerDeleteContext();
  // `text` crosses as 8-bit text and comes back converted.
  int32_t GetContextInfo(int32_t context, std::u16string& text, int32_t length, ContextInfo& info);

 private:
  struct Bindings;
  LibraryNames names_;
  std::unique_ptr<Bindings> bound_;
};

}  // namespace hostapi
