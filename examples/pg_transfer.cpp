// Moves money between the accounts of a small table from 8 threads at once,
// each transfer one SERIALIZABLE transaction of PostgreSQL. When the server
// aborts a transfer because it conflicted with another one (SQLSTATE 40001,
// a serialization failure, or 40P01, a deadlock), the whole transaction is
// tried again after a jittered wait, as PostgreSQL's documentation asks. At
// the end it checks that no money was lost or made and that every transfer
// was applied exactly once.
//
//   pg_transfer [CONNINFO]
//
// CONNINFO is a libpq connection string, e.g. "host=/run/postgresql
// dbname=bank"; what it leaves out comes from the PG* environment variables
// (PGHOST, PGUSER, PGDATABASE, PGPASSFILE...). No password is built in. It
// replaces the tables pg_transfer_accounts and pg_transfer_log of that
// database. Exits 0 when every check holds, 1 otherwise.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kAccounts = 4;  // few, so that transfers collide often
constexpr int kThreads = 8;
constexpr int kTransfersPerThread = 50;
constexpr long kOpeningBalance = 1000;

struct CloseConnection {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, CloseConnection>;

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// How a transaction ended: SQLSTATE "00000" when it committed; else the
// SQLSTATE of the statement that failed (empty when the client failed before
// the server answered) and the server's message, unchanged.
struct SqlStatus {
  std::string sqlstate;
  std::string message;
};

// One statement: SQL with placeholders $1, $2... and the text of its
// parameters. Values are sent apart from the SQL and never become part of
// its text, so no input can change what the statement does.
struct Statement {
  const char* sql;
  std::vector<std::string> params;
};

// Returns libpq's last message for `connection`, without its final newline.
std::string lastError(const PGconn* connection) {
  if (connection == nullptr) {
    return "no connection";
  }
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  return message;
}

// Runs one statement and returns its result (an error result when the
// server refused it or the connection failed; null only when out of memory).
Result execute(PGconn* connection, const Statement& statement) {
  std::vector<const char*> values;
  values.reserve(statement.params.size());
  for (const std::string& param : statement.params) {
    values.push_back(param.c_str());
  }
  return Result(PQexecParams(connection, statement.sql,
                             static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
}

// A serialization failure or a deadlock: the server rolled the transaction
// back because of another one, and the same transaction may well commit if
// tried again from its start. Every other SQLSTATE (a constraint violated, a
// read-only database, a syntax error) fails the same way every time.
bool isTransient(const std::string& sqlstate) {
  return sqlstate == "40001" || sqlstate == "40P01";
}

// Runs `statements` as one SERIALIZABLE transaction on `connection`, and
// returns how it ended, judged for idioms::retry: a serialization failure or
// a deadlock is retried (the whole transaction, since everything it read may
// have changed), any other failure stops the loop with the server's message.
// A failure without an SQLSTATE (the connection was lost, perhaps during
// COMMIT) stops too: whether the transaction committed is then unknown, and
// running it again could apply it twice. Leaves the connection outside any
// transaction.
idioms::Outcome<SqlStatus> runTransaction(
    PGconn* connection, const std::vector<Statement>& statements) {
  std::vector<Statement> all;
  all.reserve(statements.size() + 2);
  all.push_back({"BEGIN ISOLATION LEVEL SERIALIZABLE", {}});
  all.insert(all.end(), statements.begin(), statements.end());
  all.push_back({"COMMIT", {}});
  for (const Statement& statement : all) {
    const Result result = execute(connection, statement);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      continue;
    }
    const char* sqlstate = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const char* message =
        PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    SqlStatus failure{sqlstate != nullptr ? sqlstate : "",
                      message != nullptr ? message : lastError(connection)};
    // A failed COMMIT has ended the transaction already; a failed statement
    // leaves it aborted until ROLLBACK.
    if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
      const Result rollback(PQexec(connection, "ROLLBACK"));
    }
    const bool transient = isTransient(failure.sqlstate);
    return idioms::fail(std::move(failure),
                        transient ? idioms::RetryDecision::retry()
                                  : idioms::RetryDecision::stop());
  }
  return idioms::succeed(SqlStatus{"00000", ""});
}

// Opens a connection with `conninfo`, bounded by the attempt's timeout, and
// judges it for idioms::retry: a server that does not answer yet (refused,
// no socket yet, starting up, shutting down) is retried; a server that
// accepts connections but refused this one (a wrong password, a missing
// database or user) or a malformed `conninfo` stops the loop, since asking
// again cannot help. The failed connection comes back too: it holds
// libpq's message.
idioms::Outcome<Connection> connectOnce(const std::string& conninfo,
                                        const idioms::Attempt& attempt) {
  // libpq counts connect_timeout in whole seconds, 2 at least; empty leaves
  // it to PGCONNECT_TIMEOUT.
  std::string timeout;
  if (attempt.timeout) {
    const auto seconds =
        std::chrono::ceil<std::chrono::seconds>(*attempt.timeout).count();
    timeout = std::to_string(std::max<std::int64_t>(2, seconds));
  }
  // With expand_dbname, the first "dbname" may be a whole connection string;
  // what follows it overrides what it says.
  const char* const keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* const values[] = {conninfo.c_str(), timeout.c_str(), nullptr};
  const auto open = [&] {
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) {
      throw std::bad_alloc();
    }
    return connection;
  };
  Connection connection = open();
  if (PQstatus(connection.get()) == CONNECTION_OK) {
    return idioms::succeed(std::move(connection));
  }
  // libpq does not say why the server refused, but a ping says whether it
  // accepts connections at all.
  const PGPing ping = PQpingParams(keywords, values, 1);
  if (ping == PQPING_REJECT || ping == PQPING_NO_RESPONSE) {
    return idioms::fail(std::move(connection));
  }
  // It does: the refusal was about us, unless the server finished starting
  // between the two. One more try tells these apart.
  if (ping == PQPING_OK) {
    connection = open();
    if (PQstatus(connection.get()) == CONNECTION_OK) {
      return idioms::succeed(std::move(connection));
    }
  }
  return idioms::fail(std::move(connection), idioms::RetryDecision::stop());
}

// Connects with retries for up to 30 s: enough for a server that is still
// starting. Returns the result, whose `last` holds the failed connection
// when it gave up.
idioms::RetryResult<Connection, Connection> connect(
    const std::string& conninfo) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 40;
  policy.backoff = {50ms, 2.0, 1s, idioms::Jitter::full};
  policy.maxElapsed = 30s;
  policy.attemptTimeout = 5s;
  return idioms::retry(
      [&conninfo](const idioms::Attempt& attempt) {
        return connectOnce(conninfo, attempt);
      },
      policy);
}

// Prints why a loop gave up: the failure's message, attempts and reason.
void printFailure(const char* what, const std::string& message,
                  const idioms::RetryReport& report) {
  std::cout << what << " failed: " << message << '\n'
            << "attempts: " << report.attempts << '\n'
            << "reason: " << idioms::toString(report.reason) << '\n';
}

std::string describe(const SqlStatus& status) {
  return status.message + " (SQLSTATE " + status.sqlstate + ")";
}

// Returns the number that `sql`, a query of one value, gives, or nullopt
// (and prints why) when it fails.
std::optional<long long> queryNumber(PGconn* connection, const char* sql) {
  const Result result = execute(connection, {sql, {}});
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK ||
      PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
    std::cout << "query failed: " << lastError(connection) << '\n';
    return std::nullopt;
  }
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

// What one thread's transfers did.
struct Tally {
  int committed = 0;
  // Each one seen; all were retried when every transfer committed.
  int serializationFailures = 0;
  int deadlocks = 0;
  std::uint32_t worstAttempts = 0;
  std::string failure;  // the first transfer that could not be made
};

// Makes kTransfersPerThread transfers of random amounts between random
// accounts on a connection of its own (libpq connections must not be shared
// between threads), each retried whole on a serialization failure.
Tally transfer(const std::string& conninfo, unsigned seed) {
  Tally tally;
  auto connected = connect(conninfo);
  if (!connected.value) {
    tally.failure = "connect: " +
                    lastError(connected.last ? connected.last->get() : nullptr);
    return tally;
  }
  PGconn* connection = connected.value->get();

  idioms::RetryPolicy policy;
  policy.maxAttempts = 50;
  policy.backoff = {2ms, 2.0, 100ms, idioms::Jitter::full};
  policy.maxElapsed = std::chrono::minutes(1);

  std::mt19937 random(seed);
  std::uniform_int_distribution<int> account(1, kAccounts);
  std::uniform_int_distribution<int> amount(1, 100);
  for (int i = 0; i < kTransfersPerThread; ++i) {
    const int from = account(random);
    int to = account(random);
    while (to == from) {
      to = account(random);
    }
    const std::string sum = std::to_string(amount(random));
    const std::string fromId = std::to_string(from);
    const std::string toId = std::to_string(to);
    Statement debit{
        "UPDATE pg_transfer_accounts SET balance = balance - $1 WHERE id = $2",
        {sum, fromId}};
    Statement credit{
        "UPDATE pg_transfer_accounts SET balance = balance + $1 WHERE id = $2",
        {sum, toId}};
    // Rows are updated in the order of their ids, so that two transfers
    // seldom wait on each other's locks (a deadlock the server would have to
    // find and break); conflicts remain, and SERIALIZABLE reports them.
    if (to < from) {
      std::swap(debit, credit);
    }
    const std::vector<Statement> statements{
        debit,
        credit,
        {"INSERT INTO pg_transfer_log (from_id, to_id, amount) "
         "VALUES ($1, $2, $3)",
         {fromId, toId, sum}}};

    const auto result = idioms::retry(
        [&] {
          auto outcome = runTransaction(connection, statements);
          if (!outcome.succeeded()) {
            const std::string& sqlstate = outcome.value().sqlstate;
            tally.serializationFailures += sqlstate == "40001" ? 1 : 0;
            tally.deadlocks += sqlstate == "40P01" ? 1 : 0;
          }
          return outcome;
        },
        policy);
    tally.worstAttempts = std::max(tally.worstAttempts, result.report.attempts);
    if (!result.succeeded()) {
      tally.failure = std::string("transfer (") +
                      idioms::toString(result.report.reason) +
                      "): " + describe(*result.last);
      return tally;
    }
    ++tally.committed;
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: pg_transfer [CONNINFO]\n";
    return EXIT_FAILURE;
  }
  if (PQisthreadsafe() == 0) {
    std::cerr << "this libpq is not thread-safe\n";
    return EXIT_FAILURE;
  }
  const std::string conninfo = argc == 2 ? argv[1] : "";

  // The observer is left out on purpose: an event holds no value, and the
  // messages worth printing come with the result.
  auto connected = connect(conninfo);
  if (!connected.value) {
    printFailure("connect",
                 lastError(connected.last ? connected.last->get() : nullptr),
                 connected.report);
    return EXIT_FAILURE;
  }
  std::cout << "connect attempts: " << connected.report.attempts << " (waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   connected.report.waited)
                   .count()
            << " ms)\n";
  PGconn* connection = connected.value->get();

  // Replacing the tables is one transaction too, retried like the others.
  const auto setup = idioms::retry([&] {
    return runTransaction(
        connection,
        {{"DROP TABLE IF EXISTS pg_transfer_log, pg_transfer_accounts", {}},
         {"CREATE TABLE pg_transfer_accounts ("
          "id integer PRIMARY KEY, balance bigint NOT NULL)",
          {}},
         {"CREATE TABLE pg_transfer_log (id bigserial PRIMARY KEY, "
          "from_id integer NOT NULL REFERENCES pg_transfer_accounts, "
          "to_id integer NOT NULL REFERENCES pg_transfer_accounts, "
          "amount bigint NOT NULL)",
          {}},
         {"INSERT INTO pg_transfer_accounts (id, balance) "
          "SELECT n, $1 FROM generate_series(1, $2) AS n",
          {std::to_string(kOpeningBalance), std::to_string(kAccounts)}}});
  });
  if (!setup.succeeded()) {
    printFailure("setup", describe(*setup.last), setup.report);
    return EXIT_FAILURE;
  }
  const auto before =
      queryNumber(connection, "SELECT sum(balance) FROM pg_transfer_accounts");

  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::random_device seeds;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&conninfo, &tally = tallies[static_cast<std::size_t>(i)],
         seed = seeds()] { tally = transfer(conninfo, seed); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  Tally total;
  for (const Tally& tally : tallies) {
    total.committed += tally.committed;
    total.serializationFailures += tally.serializationFailures;
    total.deadlocks += tally.deadlocks;
    total.worstAttempts = std::max(total.worstAttempts, tally.worstAttempts);
    if (!tally.failure.empty()) {
      std::cout << "failed: " << tally.failure << '\n';
    }
  }
  const auto after =
      queryNumber(connection, "SELECT sum(balance) FROM pg_transfer_accounts");
  const auto logged =
      queryNumber(connection, "SELECT count(*) FROM pg_transfer_log");

  std::cout << "transfers committed: " << total.committed
            << ", rows in the log: " << logged.value_or(-1) << '\n'
            << "serialization failures retried: " << total.serializationFailures
            << '\n'
            << "deadlocks retried: " << total.deadlocks << '\n'
            << "worst transfer: " << total.worstAttempts << " attempts\n"
            << "sum of balances: " << before.value_or(-1) << " before, "
            << after.value_or(-1) << " after\n";

  constexpr int kTransfers = kThreads * kTransfersPerThread;
  const bool ok = before && after && *before == kAccounts * kOpeningBalance &&
                  *after == *before && total.committed == kTransfers &&
                  logged == kTransfers;
  std::cout << (ok ? "all checks hold\n" : "a check failed\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
