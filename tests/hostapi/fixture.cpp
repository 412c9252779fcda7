// A host library for the binder's tests: records every call and answers what
// the test has put in its log. Built as several libraries told apart by
// FIXTURE_TAG. GetContextInfo's named export differs from the ordinal table's
// entry 3, so a test can tell which one the binder took.
#include "fixture.h"

#include <cstring>

namespace {

FixtureLog state = [] {
  FixtureLog s{};
  s.result = FIXTURE_TAG;
  return s;
}();

void Record(const char* routine) {
  ++state.calls;
  std::strncpy(state.last, routine, sizeof state.last - 1);
}

void CopyText(char (&to)[512], const char* from) {
  std::strncpy(to, from != nullptr ? from : "(null)", sizeof to - 1);
}

int32_t ContextByOrdinal(int32_t context, char* text, int32_t length, MxContextInfo* info) {
  Record("ordinal 3");
  state.context = context;
  state.length = length;
  CopyText(state.text, text);
  std::memcpy(state.context_in, info, sizeof *info);
  std::memcpy(info, &state.context_reply, sizeof *info);
  std::memcpy(text, state.text_reply, std::strlen(state.text_reply));
  return state.result;
}

}  // namespace

extern "C" {

FixtureLog* FixtureState() {
  return &state;
}

int32_t DrmStartupService(int32_t hWnd, const char* name, const char* vendor, int32_t version,
                          int32_t message) {
  Record("DrmStartupService");
  state.hWnd = hWnd;
  CopyText(state.name, name);
  CopyText(state.vendor, vendor);
  state.version = version;
  state.message = message;
  return state.result;
}

int16_t vbGetServiceByName(const char* name, MxServiceRecord* record) {
  Record("vbGetServiceByName");
  CopyText(state.name, name);
  std::memcpy(state.service_in, record, sizeof *record);
  std::memcpy(record, &state.service_reply, sizeof *record);
  return static_cast<int16_t>(state.result);
}

int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) {
  Record("DrmAcceptConnection");
  state.listen_socket = listen_socket;
  state.hWnd = hWnd;
  state.message16 = message;
  return state.result;
}

int16_t MarlixServerDeleteContext(void) {
  Record("MarlixServerDeleteContext");
  return static_cast<int16_t>(state.result);
}

int32_t GetContextInfo(int32_t, char*, int32_t, MxContextInfo*) {
  Record("GetContextInfo by name");
  return -77;
}

const MxOrdinal MxOrdinals[] = {
    {1, "DrmStartupService", reinterpret_cast<void (*)(void)>(&DrmStartupService)},
    {3, "GetContextInfo", reinterpret_cast<void (*)(void)>(&ContextByOrdinal)},
    {0, nullptr, nullptr},
};

}  // extern "C"
