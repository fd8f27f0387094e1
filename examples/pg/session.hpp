// One client's connection to PostgreSQL, which it opens again when the
// server closed it (a restart, a killed session, an idle timeout) or went
// silent, and the statements it runs: parameterised, bounded in time, judged
// by how they ended.

#ifndef PG_TRANSFER_SESSION_HPP
#define PG_TRANSFER_SESSION_HPP

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "socket_wait.hpp"

namespace pg {

struct CloseConnection {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, CloseConnection>;

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// One statement: SQL with placeholders $1, $2... and the text of its
// parameters. Values are sent apart from the SQL and never become part of
// its text, so no input can change what the statement does.
struct Statement {
  const char* sql;
  std::vector<std::string> params;
};

// How a statement or a transaction ended.
struct SqlStatus {
  enum class Kind {
    ok,       // done (a transaction: committed)
    refused,  // the server answered with an error, in `sqlstate`
    lost,     // the connection was lost, or went silent past the deadline,
              // before COMMIT was sent: the server rolls back what was open
    inDoubt,  // COMMIT was sent and no answer came: it may have committed
    skipped,  // the guard found its row: nothing was done (see
              // runTransaction)
  };
  Kind kind = Kind::ok;
  std::string sqlstate;  // empty unless refused
  std::string message;   // the server's or libpq's message, unchanged
};

// Returns "message (SQLSTATE x)", or the message alone without an SQLSTATE.
std::string describe(const SqlStatus& status);

// How long the client waits past a deadline it gave the server (as
// statement_timeout and lock_timeout) for the server's own answer, which
// says the statement was cut off on a connection that still works.
inline constexpr std::chrono::milliseconds kAnswerGrace{500};

// What came back from one statement.
struct Answer {
  Result result;          // null when none came in time (or out of memory)
  bool timedOut = false;  // the deadline passed with no answer: the
                          // connection is mid-query and must be dropped
};

// Sends one statement (PQsendQueryParams) and waits on the socket for its
// answer until `deadline`. An error result comes back when the server
// refused it or the connection failed.
Answer execute(PGconn* connection, const Statement& statement,
               Deadline deadline);

// Judges an answer that did not succeed: refused when the server answered
// with an SQLSTATE on a live connection, lost otherwise (no answer in time,
// or a dead connection). The server always closes the session after a FATAL
// error (a restart, a killed backend, an idle timeout), so a dead
// connection means lost whatever the message says.
SqlStatus judgeFailure(PGconn* connection, const Answer& answer);

// Runs `statements` as one SERIALIZABLE transaction and says how it ended.
// The server is told to cut off any statement, lock wait or idle spell of
// it at `deadline` (statement_timeout, lock_timeout and
// idle_in_transaction_session_timeout, SET LOCAL), and the client waits for
// each answer until kAnswerGrace past it. With a `guard`, a query run first:
// when it returns a row, the transaction is rolled back at once and
// `skipped` comes back. A failed statement is rolled back on a live
// connection; a lost one is left to the server, which rolls back what it
// did not commit. COMMIT that gets no answer is `inDoubt`; one that gets an
// error (a serialization failure found at commit) was rolled back.
SqlStatus runTransaction(PGconn* connection,
                         const std::vector<Statement>& statements,
                         Deadline deadline, const Statement* guard = nullptr);

// What a session's connects did, for the report.
struct ConnectStats {
  std::uint32_t attempts = 0;    // all connect attempts
  std::uint32_t reconnects = 0;  // connections made after a loss
  std::chrono::nanoseconds waited{};
};

// The TCP settings each connection gets unless CONNINFO says otherwise, so
// that a peer that stops answering is noticed even while no statement
// waits: the kernel probes an idle connection after kKeepalivesIdle s, then
// every kKeepalivesInterval s, and gives up after kKeepalivesCount probes
// unanswered; data unacknowledged for kTcpUserTimeoutMs ends it too. Unix
// sockets ignore them.
inline constexpr int kKeepalivesIdle = 10;
inline constexpr int kKeepalivesInterval = 2;
inline constexpr int kKeepalivesCount = 3;
inline constexpr int kTcpUserTimeoutMs = 10000;

// A connection that is opened on first use and again after each loss, each
// time with retries: jittered, growing waits (50 ms to 1 s) for up to
// `reconnectFor` (a minute unless told), so that a server that is
// restarting, or full, is waited for and one that does not come back ends
// the wait with libpq's message. Each connect attempt is bounded by 5 s and
// by what is left of the wait. libpq connections must not be shared between
// threads: one Session per thread.
class Session {
 public:
  // How long a session tries to reconnect unless told.
  static constexpr std::chrono::seconds kReconnectFor{60};

  // With `notices`, one line is written there when a connect starts
  // waiting for the server, so that an operator sees why nothing happens.
  explicit Session(std::string conninfo,
                   std::chrono::seconds reconnectFor = kReconnectFor,
                   std::ostream* notices = nullptr);

  // Returns the live connection, connecting first when there is none; null
  // when connecting gave up, with the reason in error(). A refusal that is
  // about us (a wrong password, pg_hba.conf, a missing database) gives up at
  // once. Once it gave up, it returns null at once from then on: a server
  // that stayed away for the whole wait ends the session's work instead of
  // making each later call wait as long again.
  PGconn* connection();

  // Forgets a connection that was lost, so that the next connection()
  // opens a new one.
  void drop();

  [[nodiscard]] const std::string& error() const { return error_; }
  // Returns "connect gave up (REASON): ERROR", for a failure's message.
  [[nodiscard]] std::string failure() const {
    return "connect gave up (" + reason_ + "): " + error_;
  }
  // How the last connect gave up (idioms::toString of its StopReason).
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const ConnectStats& stats() const { return stats_; }

 private:
  std::string conninfo_;
  std::chrono::seconds reconnectFor_;
  std::ostream* notices_;
  Connection connection_;
  bool connectedBefore_ = false;
  bool gaveUp_ = false;
  std::string error_;
  std::string reason_;
  ConnectStats stats_;
};

}  // namespace pg

#endif  // PG_TRANSFER_SESSION_HPP
