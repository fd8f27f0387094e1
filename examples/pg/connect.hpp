// One attempt to open a connection, bounded by a deadline and judged for
// idioms::retry.

#ifndef PG_TRANSFER_CONNECT_HPP
#define PG_TRANSFER_CONNECT_HPP

#include <idioms/retry.hpp>
#include <string>

#include "session.hpp"
#include "socket_wait.hpp"

namespace pg {

// A connect attempt: the connection when it worked, else why not.
struct Connected {
  Connection connection;  // null unless it worked
  std::string error;      // libpq's or the server's message
};

// Opens a connection with `conninfo` (with the TCP keepalive settings of
// session.hpp, which it may override), waiting on the socket no later than
// `deadline`, and judges it: a server that is not reached or does not
// answer in time, or turns us away for now (isTransientConnectRefusal), is
// worth another attempt; a refusal about us (pg_hba.conf, a wrong or
// missing password, a missing database or role) or a malformed `conninfo`
// stops the loop, since asking again cannot help.
idioms::Outcome<Connected> connectOnce(const std::string& conninfo,
                                       Deadline deadline);

}  // namespace pg

#endif  // PG_TRANSFER_CONNECT_HPP
