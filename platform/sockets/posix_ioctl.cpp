// FIONREAD with the system's own value; this file must not include winsock.h.
#include "platform/sockets/posix_ioctl.h"

#include <sys/ioctl.h>

namespace winsock::detail {

bool BytesWaiting(int fd, int* count) {
  return ::ioctl(fd, FIONREAD, count) == 0;
}

}  // namespace winsock::detail
