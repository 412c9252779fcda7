// The window's reference to its Clients instance: the instance is created
// through the automation runtime (by class and interface identifier) at the
// first call made through the reference, and released with it. Calls go
// through the _Clients interface, with texts as std::u16string.
//
// The kit reports its own failures in its results; a call that fails at the
// platform level (the class cannot be created, a member returns a failed
// HRESULT) throws KitError.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/svckit32.h"

namespace testsvc {

class KitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// CoCreateInstance(CLSID_Clients, ..., IID__Clients).
HRESULT CreateClients(_Clients** out);

class ClientsRef {
 public:
  using Factory = std::function<HRESULT(_Clients** out)>;

  // A text in the automation string type, for handing the same text to
  // many calls without making it again for each.
  class Text {
   public:
    explicit Text(const std::u16string& text);
    // prefix and text as one, made in place rather than joined first.
    Text(std::u16string_view prefix, std::u16string_view text);
    ~Text();
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR get() const { return bstr_; }

   private:
    BSTR bstr_;
  };

  explicit ClientsRef(Factory factory = CreateClients);
  ~ClientsRef();
  ClientsRef(const ClientsRef&) = delete;
  ClientsRef& operator=(const ClientsRef&) = delete;

  _Clients* Get();  // creates the instance at the first call
  void Release();   // lets the instance go; the next call creates a new one

  int32_t StartupService(const std::u16string& SName, const std::u16string& SVendor,
                         int32_t SVersion, int32_t hWnd);
  int32_t ProcessIncoming(int32_t wp, int32_t lp, int32_t& ClientHandle);
  void CloseClient(int32_t ClientHandle);
  int32_t ProcessMessage(int32_t wp, int32_t lp, int32_t& ClientHandle);
  bool DataReady(int32_t ClientHandle);
  std::u16string ReadData(int32_t ClientHandle);
  // The same into `line`, whose storage a caller reading line after line
  // keeps from one to the next.
  void ReadData(int32_t ClientHandle, std::u16string& line);
  void CloseWhenDoneSending(int32_t ClientHandle);
  bool SendData(int32_t ClientHandle, const std::u16string& Str);
  bool SendData(int32_t ClientHandle, const Text& Str);
  int32_t CheckTimeouts(int32_t Start, int32_t& Mask);
  void SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag);
  int32_t ClientCount();
  int32_t IterateClients(int32_t Start);

 private:
  Factory factory_;
  _Clients* object_ = nullptr;
};

}  // namespace testsvc
