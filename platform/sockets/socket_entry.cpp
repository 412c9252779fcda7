// The C entry points of socket_entry.h.
#include "platform/sockets/socket_entry.h"

#include "platform/sockets/winsock.h"

extern "C" int WsaGetPeerName(int32_t s, struct sockaddr* name, int* namelen) {
  return winsock::getpeername(s, name, namelen);
}
