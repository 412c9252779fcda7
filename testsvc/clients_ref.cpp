// Creating the Clients instance on first use and calling its members through
// the _Clients interface.
#include "clients_ref.h"

#include <cstdio>

namespace testsvc {

namespace {

// The cast to unsigned makes a negative HRESULT print as its eight hex digits: E_FAIL gives
// 0x80004005, ten characters and a terminator, which fit in buf.
std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

[[noreturn, gnu::noinline]] void Failed(HRESULT hr, const char* member) {
  throw KitError(std::string("Clients.") + member + " failed: " + Hex(hr));
}

// Inline, as every call of every line makes it.
inline void Check(HRESULT hr, const char* member) {
  if (FAILED(hr)) [[unlikely]]
    Failed(hr, member);
}

}  // namespace

ClientsRef::Text::Text(const std::u16string& text)
    : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
  // An empty text still yields a non-null BSTR, so null here means the allocation failed.
  if (!bstr_) throw KitError("out of memory for a text argument");
}

ClientsRef::Text::Text(std::u16string_view prefix, std::u16string_view text) {
  const size_t length = prefix.size() + text.size();
  if (length > UINT32_MAX / sizeof(OLECHAR)) throw KitError("a text argument too long");
  bstr_ = SysAllocStringLen(nullptr, static_cast<UINT>(length));
  if (!bstr_) throw KitError("out of memory for a text argument");
  prefix.copy(bstr_, prefix.size());
  text.copy(bstr_ + prefix.size(), text.size());
}

ClientsRef::Text::~Text() {
  SysFreeString(bstr_);
}

HRESULT CreateClients(_Clients** out) {
  return CoCreateInstance(CLSID_Clients, nullptr, CLSCTX_INPROC_SERVER, IID__Clients,
                          reinterpret_cast<void**>(out));
}

ClientsRef::ClientsRef(Factory factory) : factory_(std::move(factory)) {}

ClientsRef::~ClientsRef() {
  Release();
}

// A failed creation leaves object_ null, so the next call through the reference tries the factory
// again.
_Clients* ClientsRef::Get() {
  if (object_) return object_;
  _Clients* created = nullptr;
  const HRESULT hr = factory_(&created);
  if (FAILED(hr) || !created) {
    std::string why = "cannot create SVCKIT32.Clients (" + Hex(hr) + ")";
    if (const char* detail = AutomationCreateError(); detail && *detail)
      why += std::string(": ") + detail;
    throw KitError(why);
  }
  object_ = created;
  return object_;
}

void ClientsRef::Release() {
  if (!object_) return;
  // The member is cleared before the instance is released, so a call that came back into this
  // object meanwhile would not reach the outgoing pointer.
  _Clients* gone = object_;
  object_ = nullptr;
  gone->Release();
}

int32_t ClientsRef::StartupService(const std::u16string& SName, const std::u16string& SVendor,
                                   int32_t SVersion, int32_t hWnd) {
  const Text name(SName), vendor(SVendor);
  int32_t result = -1;
  Check(Get()->StartupService(name.get(), vendor.get(), SVersion, hWnd, &result), "StartupService");
  return result;
}

int32_t ClientsRef::ProcessIncoming(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  int32_t result = 0;
  Check(Get()->ProcessIncoming(wp, lp, &ClientHandle, &result), "ProcessIncoming");
  return result;
}

void ClientsRef::CloseClient(int32_t ClientHandle) {
  Check(Get()->CloseClient(ClientHandle), "CloseClient");
}

int32_t ClientsRef::ProcessMessage(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  int32_t result = 0;
  Check(Get()->ProcessMessage(wp, lp, &ClientHandle, &result), "ProcessMessage");
  return result;
}

bool ClientsRef::DataReady(int32_t ClientHandle) {
  VARIANT_BOOL result = VARIANT_FALSE;
  Check(Get()->get_DataReady(ClientHandle, &result), "DataReady");
  // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and any nonzero value counts
  // as true.
  return result != VARIANT_FALSE;
}

std::u16string ClientsRef::ReadData(int32_t ClientHandle) {
  std::u16string line;
  ReadData(ClientHandle, line);
  return line;
}

void ClientsRef::ReadData(int32_t ClientHandle, std::u16string& line) {
  BSTR result = nullptr;
  const HRESULT hr = Get()->get_ReadData(ClientHandle, &result);
  if (result) {
    line.assign(result, SysStringLen(result));
  } else {
    line.clear();
  }
  SysFreeString(result);
  Check(hr, "ReadData");
}

void ClientsRef::CloseWhenDoneSending(int32_t ClientHandle) {
  Check(Get()->CloseWhenDoneSending(ClientHandle), "CloseWhenDoneSending");
}

bool ClientsRef::SendData(int32_t ClientHandle, const std::u16string& Str) {
  // The temporary Text lives until the inner call has returned, then frees its BSTR.
  return SendData(ClientHandle, Text(Str));
}

bool ClientsRef::SendData(int32_t ClientHandle, const Text& Str) {
  VARIANT_BOOL result = VARIANT_FALSE;
  Check(Get()->SendData(ClientHandle, Str.get(), &result), "SendData");
  return result != VARIANT_FALSE;
}

int32_t ClientsRef::CheckTimeouts(int32_t Start, int32_t& Mask) {
  int32_t result = 0;
  Check(Get()->CheckTimeouts(Start, &Mask, &result), "CheckTimeouts");
  return result;
}

void ClientsRef::SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) {
  Check(Get()->SetFlag(ClientHandle, FlagIndex, nFlag), "SetFlag");
}

int32_t ClientsRef::ClientCount() {
  int32_t result = -1;
  Check(Get()->get_ClientCount(&result), "ClientCount");
  return result;
}

int32_t ClientsRef::IterateClients(int32_t Start) {
  // ClientHandler starts at 0, passes each result back as Start and stops at zero or below, so a
  // result left at -1 ends its loop.
  int32_t result = -1;
  Check(Get()->get_IterateClients(Start, &result), "IterateClients");
  return result;
}

}  // namespace testsvc
