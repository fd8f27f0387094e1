#include "socket_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pg {

SocketWait waitForSocket(int socket, bool forWrite, Deadline deadline) {
  if (socket < 0) {
    return SocketWait::failed;
  }
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return SocketWait::deadlinePassed;
    }
    pollfd entry{};
    entry.fd = socket;
    entry.events = forWrite ? POLLOUT : POLLIN;
    const int timeout = static_cast<int>(
        std::min<long long>(left.count(), 60'000));  // fits an int
    const int ready = poll(&entry, 1, timeout);
    if (ready > 0) {
      // An error or a hang-up is reported as ready: libpq reads it and
      // says what happened.
      return SocketWait::ready;
    }
    if (ready < 0 && errno != EINTR) {
      return SocketWait::failed;
    }
  }
}

long long millisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return std::max<long long>(1, left.count());
}

}  // namespace pg
