// Moves money between the accounts of a small table from several threads at
// once, each transfer one SERIALIZABLE transaction of PostgreSQL, and keeps
// going through what real servers do:
// - a conflict with another transfer (SQLSTATE 40001, a serialization
//   failure, or 40P01, a deadlock): the whole transaction is tried again
//   after a jittered wait, as PostgreSQL's documentation asks;
// - a statement or a lock wait cut off at the attempt's deadline
//   (--statement-timeout: SQLSTATE 57014 or 55P03): the same;
// - a connection lost, silent past the deadline, or refused before COMMIT
//   was sent (a restart, a killed session, an idle timeout, a full server):
//   the server rolls the transaction back; the thread connects again,
//   waiting for a server that is coming back, and tries the whole
//   transaction again;
// - COMMIT sent and no answer: the transfer is in doubt. Each transfer has
//   an id the client chose, kept in the log under a unique key; after
//   connecting again it is looked up: present means it committed (counted,
//   never applied again), absent means it was rolled back (made again).
// At the end it checks, on a connection of its own, that no money was lost
// or made and that every transfer was applied exactly once.
//
//   pg_transfer [--threads N] [--accounts N] [--transfers N]
//               [--reconnect-seconds N] [--statement-timeout MS] [CONNINFO]
//
// 8 threads make 50 transfers each between 4 accounts by default.
// CONNINFO is a libpq connection string, e.g. "host=/run/postgresql
// dbname=bank"; what it leaves out comes from the PG* environment variables
// (PGHOST, PGUSER, PGDATABASE, PGPASSFILE...). No password is built in. It
// replaces the tables pg_transfer_accounts and pg_transfer_log of that
// database. Exits 0 when every check holds, 1 when a check failed or could
// not run, 2 when the command line is refused.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "options.hpp"
#include "session.hpp"
#include "sqlstates.hpp"
#include "transfer.hpp"

using namespace std::chrono_literals;

namespace {

constexpr long long kOpeningBalance = 1000;

long long milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration)
      .count();
}

// Prints why a loop gave up: the failure's message, attempts and reason.
void printFailure(const char* what, const std::string& message,
                  std::uint32_t attempts, const std::string& reason) {
  std::cout << what << " failed: " << message << '\n'
            << "attempts: " << attempts << '\n'
            << "reason: " << reason << '\n';
}

// Replaces the tables, as one transaction retried like the transfers. It may
// be run again whatever became of an earlier try, even one whose COMMIT got
// no answer, since it starts by dropping what it makes.
idioms::RetryResult<pg::SqlStatus, pg::SqlStatus> setUp(
    pg::Session& session, int accounts, std::chrono::milliseconds timeout) {
  const std::vector<pg::Statement> statements{
      {"DROP TABLE IF EXISTS pg_transfer_log, pg_transfer_accounts", {}},
      {"CREATE TABLE pg_transfer_accounts ("
       "id integer PRIMARY KEY, balance bigint NOT NULL)",
       {}},
      {"CREATE TABLE pg_transfer_log (transfer_id bigint PRIMARY KEY, "
       "from_id integer NOT NULL REFERENCES pg_transfer_accounts, "
       "to_id integer NOT NULL REFERENCES pg_transfer_accounts, "
       "amount bigint NOT NULL)",
       {}},
      {"INSERT INTO pg_transfer_accounts (id, balance) "
       "SELECT n, $1 FROM generate_series(1, $2) AS n",
       {std::to_string(kOpeningBalance), std::to_string(accounts)}}};
  return idioms::retry([&]() -> idioms::Outcome<pg::SqlStatus> {
    PGconn* connection = session.connection();
    if (connection == nullptr) {
      return idioms::fail(
          pg::SqlStatus{pg::SqlStatus::Kind::lost, "", session.failure()},
          idioms::RetryDecision::stop());
    }
    pg::SqlStatus status =
        pg::runTransaction(connection, statements, pg::Clock::now() + timeout);
    if (status.kind == pg::SqlStatus::Kind::ok) {
      return idioms::succeed(std::move(status));
    }
    if (status.kind == pg::SqlStatus::Kind::refused) {
      return idioms::fail(std::move(status),
                          pg::isTransientTransactionError(status.sqlstate)
                              ? idioms::RetryDecision::retry()
                              : idioms::RetryDecision::stop());
    }
    session.drop();
    return idioms::fail(std::move(status));
  });
}

}  // namespace

int main(int argc, char** argv) {
  pg::Options options;
  if (const std::string reason = pg::parseOptions(argc, argv, options);
      !reason.empty()) {
    std::cerr << "pg_transfer: " << reason << "; usage: " << pg::kUsage << '\n';
    return 2;
  }
  if (options.help) {
    std::cout << "usage: " << pg::kUsage << '\n';
    return EXIT_SUCCESS;
  }
  if (PQisthreadsafe() == 0) {
    std::cerr << "this libpq is not thread-safe\n";
    return EXIT_FAILURE;
  }

  // The observers are left out on purpose: an event holds no value, and the
  // messages worth printing come with the results.
  const std::chrono::seconds reconnectFor(options.reconnectSeconds);
  const std::chrono::milliseconds statementTimeout(options.statementTimeoutMs);
  long long sumBefore = -1;
  {
    pg::Session session(options.conninfo, reconnectFor, &std::cerr);
    if (session.connection() == nullptr) {
      printFailure("connect", session.error(), session.stats().attempts,
                   session.reason());
      return EXIT_FAILURE;
    }
    std::cout << "connect attempts: " << session.stats().attempts << " (waited "
              << milliseconds(session.stats().waited) << " ms)\n";
    const auto setup = setUp(session, options.accounts, statementTimeout);
    if (!setup.succeeded()) {
      printFailure("setup", pg::describe(*setup.last), setup.report.attempts,
                   idioms::toString(setup.report.reason));
      return EXIT_FAILURE;
    }
    std::string error;
    const auto sum = pg::queryNumber(
        session, {"SELECT sum(balance) FROM pg_transfer_accounts", {}},
        statementTimeout, error);
    if (!sum) {
      std::cout << "query failed: " << error << '\n';
      return EXIT_FAILURE;
    }
    sumBefore = *sum;
  }  // no connection sits idle through the run

  const auto threadCount = static_cast<std::size_t>(options.threads);
  std::vector<pg::Tally> tallies(threadCount);
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  std::random_device seeds;
  for (std::size_t i = 0; i < threadCount; ++i) {
    pg::Work work{
        options.conninfo,  options.accounts,
        options.transfers, static_cast<std::int64_t>(i) * options.transfers + 1,
        seeds(),           reconnectFor,
        statementTimeout};
    threads.emplace_back([work = std::move(work), &tally = tallies[i]] {
      tally = pg::makeTransfers(work);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  pg::Tally total;
  pg::Claims claims{options.accounts,
                    kOpeningBalance,
                    sumBefore,
                    options.threads * options.transfers,
                    {},
                    {}};
  for (const pg::Tally& tally : tallies) {
    claims.committed.insert(claims.committed.end(), tally.committed.begin(),
                            tally.committed.end());
    claims.unsettled.insert(claims.unsettled.end(), tally.unsettled.begin(),
                            tally.unsettled.end());
    total.serializationFailuresRetried += tally.serializationFailuresRetried;
    total.deadlocksRetried += tally.deadlocksRetried;
    total.timeoutsRetried += tally.timeoutsRetried;
    total.connectionsLostRetried += tally.connectionsLostRetried;
    total.inDoubt += tally.inDoubt;
    total.inDoubtCommitted += tally.inDoubtCommitted;
    total.inDoubtMadeAgain += tally.inDoubtMadeAgain;
    total.givenUp += tally.givenUp;
    total.worstAttempts = std::max(total.worstAttempts, tally.worstAttempts);
    total.connects.reconnects += tally.connects.reconnects;
    total.connects.attempts += tally.connects.attempts;
    for (const std::string& note : tally.notes) {
      std::cout << note << '\n';
    }
    if (!tally.stopped.empty()) {
      std::cout << "thread stopped: " << tally.stopped << '\n';
    }
  }
  std::cout << "serialization failures retried: "
            << total.serializationFailuresRetried << '\n'
            << "deadlocks retried: " << total.deadlocksRetried << '\n'
            << "statement or lock timeouts retried: " << total.timeoutsRetried
            << '\n'
            << "connections lost before COMMIT, retried: "
            << total.connectionsLostRetried << '\n'
            << "reconnects: " << total.connects.reconnects << '\n'
            << "connect attempts in the threads: " << total.connects.attempts
            << '\n'
            << "in doubt: " << total.inDoubt
            << " (committed: " << total.inDoubtCommitted
            << ", rolled back and made again: " << total.inDoubtMadeAgain
            << ", unsettled: " << claims.unsettled.size() << ")\n"
            << "transfers given up: " << total.givenUp << '\n'
            << "worst transfer: " << total.worstAttempts << " attempts\n"
            << std::flush;  // the checks may wait for the server

  const pg::Verdict verdict =
      pg::checkRun(options.conninfo, std::move(claims),
                   {reconnectFor, statementTimeout}, std::cout, &std::cerr);
  return verdict == pg::Verdict::hold ? EXIT_SUCCESS : EXIT_FAILURE;
}
