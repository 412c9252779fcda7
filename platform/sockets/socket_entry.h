// Socket calls with C linkage, for callers that cannot use winsock.h's C++
// (a scripting language's foreign-function bridge). The platform's own names
// would collide with the C library's, so these carry a prefix.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// winsock::getpeername: 0, or SOCKET_ERROR (-1) with WSAGetLastError set.
int WsaGetPeerName(int32_t s, struct sockaddr* name, int* namelen);

#ifdef __cplusplus
}
#endif
