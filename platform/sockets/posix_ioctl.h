// The one POSIX ioctl the layer needs, kept out of reach of winsock.h, which
// gives FIONREAD the platform's meaning.
#pragma once

namespace winsock::detail {

// Bytes waiting to be read on fd; false (errno set) when the system refuses.
bool BytesWaiting(int fd, int* count);

}  // namespace winsock::detail
