// Which SQLSTATEs are worth another attempt, and the SQLSTATE of a failed
// connect, read from libpq's message (a failed connect has no PGresult).

#ifndef PG_TRANSFER_SQLSTATES_HPP
#define PG_TRANSFER_SQLSTATES_HPP

#include <string>

namespace pg {

// A transaction the server rolled back for a reason that may well be gone
// at the next attempt: a serialization failure (40001) or a deadlock
// (40P01) with another transaction, a statement cut off by statement_timeout
// (57014) or a lock not granted within lock_timeout (55P03). Every other
// SQLSTATE (a constraint violated, a read-only database, a syntax error)
// fails the same way every time.
bool isTransientTransactionError(const std::string& sqlstate);

// A connect the server turned away for now: too many connections (53300)
// or too few resources (53000, 53200), a server starting, shutting down or
// in recovery (57P03, 57P01, 57P02), or a connection failure of class 08.
// A refusal about the client itself stays final: pg_hba.conf turned it away
// (28000), a wrong password (28P01), a missing database (3D000) or role.
bool isTransientConnectRefusal(const std::string& sqlstate);

// libpq's message for a failed connect, made with PQERRORS_VERBOSE, split
// into the server's SQLSTATE and the message as the default verbosity words
// it: "FATAL:  53300: sorry, ..." becomes "53300" and "FATAL:  sorry, ...",
// and the LOCATION lines are left out. Empty sqlstate when the server sent
// no error (nothing listens, a timeout, a lost connection).
struct ConnectError {
  std::string sqlstate;
  std::string message;
};
ConnectError splitConnectError(const std::string& verboseMessage);

}  // namespace pg

#endif  // PG_TRANSFER_SQLSTATES_HPP
