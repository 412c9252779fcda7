// FIONREAD and SIOCOUTQ with the system's own values; this file must not
// include winsock.h.
#include "platform/sockets/posix_ioctl.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace winsock::detail {

bool BytesWaiting(int fd, int* count) {
  return ::ioctl(fd, FIONREAD, count) == 0;
}

bool BytesUnsent(int fd, int* count) {
  return ::ioctl(fd, SIOCOUTQ, count) == 0;
}

}  // namespace winsock::detail
