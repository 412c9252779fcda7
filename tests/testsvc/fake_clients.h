// A scripted stand-in for the kit behind the _Clients interface, for tests
// of the window's logic that need results the real kit does not give on
// demand (a start-up result of 0, an accept with no record, due timers).
// Every member call is logged; unscripted members give their presets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/svckit32.h"
#include "platform/automation/unknown.h"

namespace testfakes {

inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

// The object belongs to whoever declared it: the reference count is only a number for tests to
// read and never deletes it. The logged members write their log entry before they answer, so the
// order of calls can be compared as a list of strings.
class FakeClients final
    : public automation::Unknown<FakeClients, _Clients, IID_IDispatch, IID__Clients> {
 public:
  // Scripted results.
  int32_t startup_result = 4000;
  // The script may write the caller's handle through h. With no script set the member returns 0
  // and leaves the handle as it was.
  std::function<int32_t(int32_t wp, int32_t lp, int32_t* h)> process_incoming;
  std::function<int32_t(int32_t wp, int32_t lp, int32_t* h)> process_message;
  // get_DataReady only looks at a queue; get_ReadData takes its front line out.
  std::map<int32_t, std::deque<std::u16string>> lines;  // waiting lines per client
  // Ordered, so the walks go up by handle. Tests fill it themselves, as no member adds to it;
  // CloseClient is what takes a handle out.
  std::set<int32_t> in_use;                             // clients in the table
  // A mask of 0 counts the same as no entry. An entry stays after it is reported, so a walk gets
  // past it only by a higher Start.
  std::map<int32_t, int32_t> due;                       // CheckTimeouts masks per client

  // What happened.
  std::vector<std::string> calls;
  // Holds the full UTF-16 text, where the log has '?' for other than ASCII characters.
  std::map<int32_t, std::vector<std::u16string>> sent;
  // The 1 stands for the declaring test's own hold on the object, so a window using the kit makes
  // it 2.
  ULONG refs = 1;

  std::vector<std::string> CallsNamed(const std::string& member) const {
    std::vector<std::string> out;
    // The search from position 0 matches only at the start of an entry, and the added "(" keeps a
    // name from matching a longer one that begins with it.
    for (const std::string& c : calls)
      if (c.rfind(member + "(", 0) == 0) out.push_back(c);
    return out;
  }

  // A factory handing out this object.
  std::function<HRESULT(_Clients**)> Factory() {
    // The function holds a plain pointer to this object, which must therefore outlive it. The
    // reference added here is the one the receiver gives back by Release.
    return [this](_Clients** out) {
      AddRef();
      *out = this;
      return S_OK;
    };
  }

  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT StartupService(BSTR SName, BSTR SVendor, int32_t SVersion, int32_t hWnd,
                         int32_t* result) override {
    Log("StartupService", Narrow(SName) + "," + Narrow(SVendor) + "," + std::to_string(SVersion) +
                              "," + std::to_string(hWnd));
    *result = startup_result;
    return S_OK;
  }
  HRESULT Add(int32_t Socket, int32_t* result) override {
    Log("Add", std::to_string(Socket));
    *result = 0;
    return S_OK;
  }
  HRESULT ProcessIncoming(int32_t wp, int32_t lp, int32_t* ClientHandle, int32_t* result) override {
    // Logged before the script runs, so the third number is the handle passed in, not the one the
    // script writes.
    Log("ProcessIncoming",
        std::to_string(wp) + "," + std::to_string(lp) + "," + std::to_string(*ClientHandle));
    *result = process_incoming ? process_incoming(wp, lp, ClientHandle) : 0;
    return S_OK;
  }
  HRESULT CloseClient(int32_t ClientHandle) override {
    Log("CloseClient", std::to_string(ClientHandle));
    // The later counts and walks no longer see the client. Its waiting lines and due mask stay,
    // and an unknown handle changes nothing.
    in_use.erase(ClientHandle);
    return S_OK;
  }
  HRESULT ProcessMessage(int32_t wp, int32_t lp, int32_t* ClientHandle, int32_t* result) override {
    Log("ProcessMessage",
        std::to_string(wp) + "," + std::to_string(lp) + "," + std::to_string(*ClientHandle));
    *result = process_message ? process_message(wp, lp, ClientHandle) : 0;
    return S_OK;
  }
  HRESULT get_DataReady(int32_t ClientHandle, VARIANT_BOOL* result) override {
    // Logged without the "get_" prefix, as are the other logged properties.
    Log("DataReady", std::to_string(ClientHandle));
    *result = lines[ClientHandle].empty() ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_ReadData(int32_t ClientHandle, BSTR* result) override {
    Log("ReadData", std::to_string(ClientHandle));
    std::u16string line;
    auto& waiting = lines[ClientHandle];
    // With nothing waiting the read still succeeds and gives an empty string, which a caller can
    // tell from an empty line only by asking get_DataReady first.
    if (!waiting.empty()) {
      line = waiting.front();
      waiting.pop_front();
    }
    *result = SysAllocStringLen(line.data(), static_cast<UINT>(line.size()));
    return S_OK;
  }
  HRESULT CloseWhenDoneSending(int32_t ClientHandle) override {
    // The client stays in in_use, so a later echo still reaches it.
    Log("CloseWhenDoneSending", std::to_string(ClientHandle));
    return S_OK;
  }
  HRESULT SendData(int32_t ClientHandle, BSTR Str, VARIANT_BOOL* result) override {
    Log("SendData", std::to_string(ClientHandle) + "," + Narrow(Str));
    sent[ClientHandle].push_back(std::u16string(Str, SysStringLen(Str)));
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT CheckTimeouts(int32_t Start, int32_t* Mask, int32_t* result) override {
    Log("CheckTimeouts", std::to_string(Start) + "," + std::to_string(*Mask));
    *result = 0;
    // Finds the first client above Start with a nonzero mask. With clients 1 to 4 and masks 1, 4
    // and 9 for the first three, Start 1 gives client 2 and mask 4, while Start 3 looks at 4, sets
    // the mask to 0 and returns 0. If no client lies above Start, the caller's mask is left as it
    // came.
    for (int32_t h : in_use) {
      if (h <= Start) continue;
      *Mask = 0;
      if (auto it = due.find(h); it != due.end() && it->second != 0) {
        *Mask = it->second;
        *result = h;
        break;
      }
    }
    return S_OK;
  }
  HRESULT SetStatus(int32_t ClientHandle, int32_t nStatus) override {
    Log("SetStatus", std::to_string(ClientHandle) + "," + std::to_string(nStatus));
    return S_OK;
  }
  HRESULT SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) override {
    Log("SetFlag", std::to_string(ClientHandle) + "," + std::to_string(FlagIndex) + "," +
                       std::to_string(nFlag));
    return S_OK;
  }
  // SetTimeout and SetMiscData leave no trace in the log, nor do the getters below that return
  // fixed values.
  HRESULT SetTimeout(int32_t, int32_t, int32_t) override { return S_OK; }
  HRESULT SetMiscData(int32_t, int32_t, BSTR) override { return S_OK; }
  HRESULT get_Status(int32_t, int32_t* result) override {
    *result = -1;
    return S_OK;
  }
  HRESULT get_flags(int32_t, int32_t, int32_t* result) override {
    *result = -1;
    return S_OK;
  }
  HRESULT get_MiscData(int32_t, int32_t, BSTR* result) override {
    *result = SysAllocStringLen(u"", 0);
    return S_OK;
  }
  HRESULT get_SocketHandle(int32_t, int32_t* result) override {
    *result = -1;
    return S_OK;
  }
  HRESULT get_ClientCreate(int32_t, DATE* result) override {
    *result = 0;
    return S_OK;
  }
  HRESULT get_ClientCount(int32_t* result) override {
    Log("ClientCount", "");
    *result = static_cast<int32_t>(in_use.size());
    return S_OK;
  }
  HRESULT get_IterateClients(int32_t Start, int32_t* result) override {
    Log("IterateClients", std::to_string(Start));
    // The next handle strictly above Start, or -1 at the end: with {1, 2, 3}, Start 2 gives 3 and
    // Start 3 gives -1. A negative Start counts as 0, so handle 0 is never returned.
    auto it = in_use.upper_bound(Start < 0 ? 0 : Start);
    *result = it == in_use.end() ? -1 : *it;
    return S_OK;
  }

 private:
  void Log(const std::string& member, const std::string& args) {
    calls.push_back(member + "(" + args + ")");
  }
};

}  // namespace testfakes
