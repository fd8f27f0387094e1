// Waiting on a libpq connection's socket, never past a deadline: libpq's
// own blocking calls wait as long as the peer stays silent.

#ifndef PG_TRANSFER_SOCKET_WAIT_HPP
#define PG_TRANSFER_SOCKET_WAIT_HPP

#include <chrono>

namespace pg {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class SocketWait { ready, deadlinePassed, failed };

// Waits until `socket` can be read (or written, with `forWrite`), it failed,
// or `deadline` passed. A signal that cuts the wait short resumes it.
SocketWait waitForSocket(int socket, bool forWrite, Deadline deadline);

// Returns the milliseconds from now to `deadline`, 1 at least: what the
// server is told for statement_timeout and lock_timeout (0 would turn
// them off).
long long millisecondsLeft(Deadline deadline);

}  // namespace pg

#endif  // PG_TRANSFER_SOCKET_WAIT_HPP
