// One client's connection to PostgreSQL, which it opens again when the
// server closed it (a restart, a killed session, an idle timeout), and the
// statements it runs: parameterised, judged by how they ended.

#ifndef PG_TRANSFER_SESSION_HPP
#define PG_TRANSFER_SESSION_HPP

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    lost,     // the connection was lost before COMMIT was sent: the server
              // rolled back whatever was open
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

// Runs one statement (PQexecParams) and returns its result: an error result
// when the server refused it or the connection failed; null only when out
// of memory.
Result execute(PGconn* connection, const Statement& statement);

// Judges a result that did not succeed: refused when the server answered
// with an SQLSTATE on a live connection, lost otherwise. The server always
// closes the session after a FATAL error (a restart, a killed backend, an
// idle timeout), so a dead connection means lost whatever the message says.
SqlStatus judgeFailure(PGconn* connection, const PGresult* result);

// Runs `statements` as one SERIALIZABLE transaction and says how it ended.
// With a `guard`, a query run first: when it returns a row, the transaction
// is rolled back at once and `skipped` comes back. A failed statement is
// rolled back on a live connection; a lost one is left to the server, which
// rolls back what it did not commit. COMMIT that gets no answer is
// `inDoubt`; one that gets an error (a serialization failure found at
// commit) was rolled back.
SqlStatus runTransaction(PGconn* connection,
                         const std::vector<Statement>& statements,
                         const Statement* guard = nullptr);

// What a session's connects did, for the report.
struct ConnectStats {
  std::uint32_t attempts = 0;    // all connect attempts
  std::uint32_t reconnects = 0;  // connections made after a loss
  std::chrono::nanoseconds waited{};
};

// A connection that is opened on first use and again after each loss, each
// time with retries: jittered, growing waits (50 ms to 1 s) for up to
// `reconnectFor` (a minute unless told), so that a server that is restarting
// is waited for and one that does not come back ends the wait with libpq's
// message. libpq connections must not be shared between threads: one
// Session per thread.
class Session {
 public:
  // How long a session tries to reconnect unless told.
  static constexpr std::chrono::seconds kReconnectFor{60};

  explicit Session(std::string conninfo,
                   std::chrono::seconds reconnectFor = kReconnectFor);

  // Returns the live connection, connecting first when there is none; null
  // when connecting gave up, with the reason in error(). A refusal that is
  // about us (a wrong password, a missing database) gives up at once. Once
  // it gave up, it returns null at once from then on: a server that stayed
  // away for a minute ends the session's work instead of making each later
  // call wait as long again.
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
  Connection connection_;
  bool connectedBefore_ = false;
  bool gaveUp_ = false;
  std::string error_;
  std::string reason_;
  ConnectStats stats_;
};

}  // namespace pg

#endif  // PG_TRANSFER_SESSION_HPP
