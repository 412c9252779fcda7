// The one in-process host state that the three host libraries share: the
// loaded configuration and the services started in the current host context.
// mxdrm32, mxvb and mxsrv export the host routines as thin forwarders to
// these functions; their arguments and results are those of host/mxhost.h.
#pragma once

#include <cstdint>

#include "platform/host/mxhost.h"

namespace mxhost {

int32_t StartupService(int32_t hWnd, const char* name, const char* vendor, int32_t version,
                       int32_t message);
int16_t GetServiceByName(const char* name, MxServiceRecord* record);
int32_t AcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message);
int16_t DeleteContext();
int32_t GetContextInfo(int32_t context, const char* text, int32_t length, MxContextInfo* info);

}  // namespace mxhost
