// libmxdrm32: service start-up, accept and context lookup, exported by name
// and through the ordinal table (GetContextInfo is ordinal 3).
#include "platform/host/host_state.h"
#include "platform/host/mxhost.h"

extern "C" {

int32_t DrmStartupService(int32_t hWnd, const char* name, const char* vendor, int32_t version,
                          int32_t message) {
  return mxhost::StartupService(hWnd, name, vendor, version, message);
}

int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) {
  return mxhost::AcceptConnection(listen_socket, hWnd, message);
}

int32_t GetContextInfo(int32_t context, char* text, int32_t length, MxContextInfo* info) {
  return mxhost::GetContextInfo(context, text, length, info);
}

const MxOrdinal MxOrdinals[] = {
    {1, "DrmStartupService", reinterpret_cast<void (*)(void)>(&DrmStartupService)},
    {2, "DrmAcceptConnection", reinterpret_cast<void (*)(void)>(&DrmAcceptConnection)},
    {3, "GetContextInfo", reinterpret_cast<void (*)(void)>(&GetContextInfo)},
    {0, nullptr, nullptr},
};

}  // extern "C"
