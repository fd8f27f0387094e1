// The parts of pg_transfer that need no server.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "checks.hpp"
#include "session.hpp"
#include "sqlstates.hpp"

namespace {

using namespace std::chrono_literals;

// Nothing listens there: every connect fails at once, and is retried.
const char* const kNowhere = "host=/nonexistent/idioms-pg-test port=1";

// A row for either SQLSTATE test. `transient` is the answer expected from the function that test
// calls, so one code may have opposite values: 53300 is worth another connect but does not make a
// transaction worth repeating.
struct SqlstateCase {
  const char* sqlstate;
  bool transient;
};

TEST(PgTransferSqlstates, transactionErrorsRetriedAreTheRolledBackOnes) {
  const SqlstateCase cases[] = {
      {"40001", true},   // serialization failure
      {"40P01", true},   // deadlock
      {"57014", true},   // statement_timeout
      {"55P03", true},   // lock_timeout
      {"23505", false},  // duplicate key
      {"25006", false},  // read-only transaction
      {"42601", false},  // syntax error
      {"53300", false},  // a connect's refusal, not a transaction's
      {"", false},
  };
  for (const SqlstateCase& c : cases) {
    EXPECT_EQ(pg::isTransientTransactionError(c.sqlstate), c.transient)
        << c.sqlstate;
  }
}

// Refusals that can pass with time must give true, those about the user, the database or its
// settings false. A failure without a SQLSTATE needs no row: connectOnce retries it without asking
// this function, unless a password is missing.
TEST(PgTransferSqlstates, connectRefusalsForNowAreRetriedAboutUsAreNot) {
  const SqlstateCase cases[] = {
      {"53300", true},   // too many connections
      {"57P03", true},   // cannot connect now
      {"57P01", true},   // shutting down
      {"08006", true},   // connection failure
      {"28000", false},  // pg_hba.conf
      {"28P01", false},  // wrong password
      {"3D000", false},  // no such database
      {"42501", false},  // no permission to connect
      {"55000", false},  // the database does not accept connections
  };
  for (const SqlstateCase& c : cases) {
    EXPECT_EQ(pg::isTransientConnectRefusal(c.sqlstate), c.transient)
        << c.sqlstate;
  }
}

// The code, the LOCATION line and the final newline must all go, while the text before the
// severity stays. Where no code follows the severity, the message must come back whole but for its
// last newline, with an empty sqlstate; the inner newline and tab of the socket hint survive.
TEST(PgTransferSqlstates, connectErrorSplitsIntoSqlstateAndPlainMessage) {
  struct Case {
    std::string verbose;
    std::string sqlstate;
    std::string message;
  };
  const std::string socket =
      "connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: ";
  const Case cases[] = {
      {socket + "FATAL:  53300: sorry, too many clients already\n"
                "LOCATION:  InitProcess, proc.c:363\n",
       "53300", socket + "FATAL:  sorry, too many clients already"},
      {socket + "FATAL:  28000: no pg_hba.conf entry for host \"[local]\", "
                "user \"idioms\", database \"x\", no encryption\n"
                "LOCATION:  ClientAuthentication, auth.c:542\n",
       "28000",
       socket + "FATAL:  no pg_hba.conf entry for host \"[local]\", user "
                "\"idioms\", database \"x\", no encryption"},
      {socket + "No such file or directory\n\tIs the server running "
                "locally and accepting connections on that socket?\n",
       "",
       socket + "No such file or directory\n\tIs the server running "
                "locally and accepting connections on that socket?"},
      // A message that only looks like a code after the severity.
      {socket + "FATAL:  role \"x: y\" does not exist\n", "",
       socket + "FATAL:  role \"x: y\" does not exist"},
  };
  for (const Case& c : cases) {
    const pg::ConnectError error = pg::splitConnectError(c.verbose);
    EXPECT_EQ(error.sqlstate, c.sqlstate) << c.verbose;
    EXPECT_EQ(error.message, c.message) << c.verbose;
  }
}

// Ids 7 and 9 join the committed ones in the order they were in doubt, not the log's order of 9,
// 7. Id 100 is in the log but was never in doubt, so it must not be counted, and 5 leaves the
// doubtful list without being committed.
TEST(PgTransferChecks, inDoubtTransfersFoundInTheLogCountAsCommitted) {
  pg::Claims claims;
  claims.committed = {1, 2};
  claims.unsettled = {5, 7, 9};
  std::ostringstream out;
  pg::settleFromLog(claims, {9, 7, 100}, out);
  EXPECT_EQ(claims.committed, (std::vector<std::int64_t>{1, 2, 7, 9}));
  EXPECT_TRUE(claims.unsettled.empty());
  const std::string text = out.str();
  EXPECT_NE(text.find("transfer 5 was in doubt: not in the log at the end, "
                      "not made\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("transfer 7 was in doubt: found in the log at the end, "
                      "committed\n"),
            std::string::npos)
      << text;
}

// Returns a result of one column whose rows hold `values`, as the server
// would send it.
pg::Result rowsOf(const std::vector<std::int64_t>& values) {
  // libpq accepts a null connection here, so a result can be built with no server.
  pg::Result result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  // libpq copies the attributes; it takes the name as a char*.
  std::string name = "value";
  // Zeroing the rest leaves the column's format at 0, which is text, matching the decimal strings
  // stored below.
  PGresAttDesc column{};
  column.name = name.data();
  column.typid = 20;  // bigint
  column.typlen = 8;
  column.atttypmod = -1;
  // The column has to exist before any value is set, since PQsetvalue refuses a field number the
  // result does not have.
  PQsetResultAttrs(result.get(), 1, &column);
  for (std::size_t row = 0; row < values.size(); ++row) {
    std::string text = std::to_string(values[row]);
    // PQsetvalue adds a row when its index equals the current row count, so rows must be filled in
    // ascending order. It copies the bytes, which lets `text` die at the end of each turn.
    PQsetvalue(result.get(), static_cast<int>(row), 0, text.data(),
               static_cast<int>(text.size()));
  }
  return result;
}

// Reads a parameter "{1,2,3}" back into its ids.
std::vector<std::int64_t> idsOf(const std::string& array) {
  std::vector<std::int64_t> ids;
  // Cuts off the two braces, so the parameter must have them. "{}" leaves an empty stream and
  // gives no ids.
  std::istringstream in(array.substr(1, array.size() - 2));
  for (std::string id; std::getline(in, id, ',');) {
    ids.push_back(std::stoll(id));
  }
  return ids;
}

// A database as the checks see it: the ids in the log, with balances that
// match it. Answers the checks' queries from these, and refuses the lookup
// of the transfers in doubt when `lookupFails`.
struct FakeDatabase {
  std::vector<std::int64_t> log;
  bool lookupFails = false;

  // Tells the queries apart by fragments of their SQL. A query that matches none of them gets the
  // final 0, which the checks read as nothing wrong, so rewording a query in the checks can make
  // its test pass without testing anything; keep the fragments in step.
  pg::Result answer(const pg::Statement& statement, std::string& error) const {
    const std::string sql = statement.sql;
    const auto inLog = [&](std::int64_t id) {
      return std::find(log.begin(), log.end(), id) != log.end();
    };
    if (sql.find("= ANY($1::bigint[])") != std::string::npos) {
      // A null result with the reason in `error` is how a CheckQuery reports that it got no
      // answer.
      if (lookupFails) {
        error = "server closed the connection unexpectedly";
        return nullptr;
      }
      std::vector<std::int64_t> found = idsOf(statement.params.at(0));
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [&](std::int64_t id) { return !inLog(id); }),
                  found.end());
      return rowsOf(found);
    }
    if (sql.find("unnest($1::bigint[])") != std::string::npos) {
      // Counts the claimed ids that the log lacks: with 1 and 2 in the log and 1, 2, 3 claimed,
      // the answer is 1.
      const std::vector<std::int64_t> claimed = idsOf(statement.params.at(0));
      return rowsOf(
          {std::count_if(claimed.begin(), claimed.end(),
                         [&](std::int64_t id) { return !inLog(id); })});
    }
    if (sql == std::string("SELECT count(*) FROM pg_transfer_log")) {
      return rowsOf({static_cast<std::int64_t>(log.size())});
    }
    if (sql.find("sum(balance)") != std::string::npos) {
      // Two accounts opened with 1000 each, the same figure the test below puts in `sumBefore`.
      return rowsOf({2000});
    }
    return rowsOf({0});  // ids more than once, balances off their log
  }
};

// Three transfers were planned, 1 and 2 are reported committed and 3 is in doubt; only the
// database differs. Found in the log, 3 makes the count 3 of 3. Absent, it leaves 2 of 3, a real
// failure. When the lookup itself fails, 2 reported against 3 rows proves nothing, so the two
// checks that depend on the count must be named as not run rather than failed.
TEST(PgTransferChecks, transfersInDoubtAtTheEndAreSettledBeforeTheyAreCounted) {
  struct Case {
    const char* name;
    FakeDatabase database;
    pg::Verdict verdict;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"in the log: committed",
       {{1, 2, 3}},
       pg::Verdict::hold,
       {"transfer 3 was in doubt: found in the log at the end, committed",
        "transfers committed: 3 of 3, rows in the log: 3",
        "committed transfers missing from the log: 0", "all checks hold"}},
      {"not in the log: not made",
       {{1, 2}},
       pg::Verdict::failed,
       {"transfer 3 was in doubt: not in the log at the end, not made",
        "transfers committed: 2 of 3, rows in the log: 2",
        "checks failed: every transfer committed"}},
      {"the lookup failed: it may have committed",
       {{1, 2, 3}, true},
       pg::Verdict::couldNotRun,
       {"transfers still in doubt: 1, not settled: server closed the "
        "connection unexpectedly",
        "transfers committed: 2 of 3, rows in the log: 3",
        "checks could not run: every transfer committed; one row in the log "
        "per transfer committed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg::Claims claims;
    claims.accounts = 2;
    claims.openingBalance = 1000;
    claims.sumBefore = 2000;
    claims.planned = 3;
    claims.committed = {1, 2};
    claims.unsettled = {3};
    std::ostringstream out;
    const pg::Verdict verdict = pg::judgeRun(
        claims,
        [&](const pg::Statement& statement, std::string& error) {
          return c.database.answer(statement, error);
        },
        out);
    EXPECT_EQ(verdict, c.verdict) << out.str();
    for (const std::string& line : c.lines) {
      // The newlines on both sides make only a whole line match, and the one put before the output
      // lets its first line match too.
      EXPECT_NE(("\n" + out.str()).find("\n" + line + "\n"), std::string::npos)
          << line << "\nin:\n"
          << out.str();
    }
  }
}

// A session that has used up its second of reconnecting must stay given up: later calls fail at
// once instead of waiting that long again.
TEST(PgTransferSession, sessionThatGaveUpFailsLaterCallsWithoutConnecting) {
  pg::Session session(kNowhere, 1s);
  ASSERT_EQ(session.connection(), nullptr);
  // Kept to compare at the end: an unchanged count shows that neither the second connection() nor
  // queryNumber tried to connect.
  const std::uint32_t attempts = session.stats().attempts;
  EXPECT_GE(attempts, 2U) << "a missing socket is worth another attempt";
  // The loop must have ended at its time bound, not because the error was judged final.
  EXPECT_NE(session.reason(), "notRetryable") << session.error();
  EXPECT_NE(session.error().find("No such file or directory"),
            std::string::npos)
      << session.error();

  EXPECT_EQ(session.connection(), nullptr);
  std::string error;
  EXPECT_FALSE(pg::queryNumber(session, {"SELECT 1", {}}, 1000ms, error));
  EXPECT_NE(error.find("connect gave up"), std::string::npos) << error;
  EXPECT_EQ(session.stats().attempts, attempts);
}

// With no server, no query is answered, which says nothing about the data, so the verdict must not
// be a failure. "Every transfer committed" is missing from the expected list because the claims
// alone settle it: 2 planned, 2 committed and none in doubt.
TEST(PgTransferChecks, checksWithNoServerCouldNotRunAndNoneFailed) {
  pg::Claims claims;
  claims.accounts = 2;
  claims.openingBalance = 1000;
  claims.sumBefore = 2000;
  claims.planned = 2;
  claims.committed = {1, 2};
  std::ostringstream out;
  EXPECT_EQ(pg::checkRun(kNowhere, claims, {1s, 1000ms}, out),
            pg::Verdict::couldNotRun);
  const std::string text = out.str();
  std::size_t notRun = 0;
  // The search text includes the reason, so the closing "checks could not run: " line, which goes
  // on with check names, is not counted.
  for (std::size_t at = text.find("could not run: connect gave up");
       at != std::string::npos;
       at = text.find("could not run: connect gave up", at + 1)) {
    ++notRun;
  }
  // One for each of the five checks named in the closing line below.
  EXPECT_EQ(notRun, 5U) << text;
  EXPECT_EQ(text.find("checks failed"), std::string::npos) << text;
  EXPECT_NE(text.find("\nchecks could not run: one row in the log per "
                      "transfer committed; each transfer id at most once; "
                      "every committed transfer in the log; sum of balances "
                      "unchanged; each balance is its opening balance plus "
                      "its log\n"),
            std::string::npos)
      << text;
}

}  // namespace
