/*
 * Judges a finished run by asking the database and comparing its answers with the caller's Claims.
 * query runs one statement under idioms::retry, queryNumber reduces the result to one number, and
 * checkRun gathers these figures and the names of the checks that fail. settleInDoubt must come
 * first, since it adds to the committed ids that the later checks count and send as a parameter.
 */
#include "checks.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace pg {
namespace {

// Runs `statement`, a query that changes nothing, with retries on a lost
// connection; returns its result, or null with the reason in `error`.
Result query(Session& session, const Statement& statement, std::string& error) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = {50ms, 2.0, 1s, idioms::Jitter::full};
  Result found;
  const auto answer = idioms::retry(
      [&]() -> idioms::Outcome<SqlStatus> {
        // Asked for inside the loop, so that an attempt after drop() does not use the lost
        // connection again. Null stops the loop at once instead of using up the other attempts.
        PGconn* connection = session.connection();
        if (connection == nullptr) {
          return idioms::fail(
              SqlStatus{SqlStatus::Kind::lost, "", session.failure()},
              idioms::RetryDecision::stop());
        }
        Result result = execute(connection, statement);
        if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
          // The outcome carries only a SqlStatus, so the rows leave the lambda through the
          // captured found.
          found = std::move(result);
          return idioms::succeed(SqlStatus{});
        }
        // Judged before drop(), while the connection handed to judgeFailure is still there.
        SqlStatus status = judgeFailure(connection, result.get());
        if (status.kind == SqlStatus::Kind::lost) {
          session.drop();
          return idioms::fail(std::move(status));
        }
        return idioms::fail(std::move(status), idioms::RetryDecision::stop());
      },
      policy);
  if (!answer.succeeded()) {
    error = describe(*answer.last) + " (" +
            idioms::toString(answer.report.reason) + ")";
    return nullptr;
  }
  return found;
}

// Returns the ids as a PostgreSQL array literal, "{1,2,3}", sent as a
// parameter's value.
std::string arrayOf(const std::vector<std::int64_t>& ids) {
  std::string text = "{";
  for (const std::int64_t id : ids) {
    // More than the opening brace means an id is already there. No ids give "{}", a valid empty
    // array that matches no row.
    if (text.size() > 1) {
      text += ',';
    }
    text += std::to_string(id);
  }
  return text + "}";
}

// Looks the transfers still in doubt up, and moves those found in the log
// to the committed ones; writes how each was settled.
void settleInDoubt(Session& session, Claims& claims, std::ostream& out) {
  if (claims.unsettled.empty()) {
    return;
  }
  std::string error;
  const Result found = query(session,
                             {"SELECT transfer_id FROM pg_transfer_log "
                              "WHERE transfer_id = ANY($1::bigint[])",
                              {arrayOf(claims.unsettled)}},
                             error);
  if (!found) {
    out << "transfers still in doubt: " << claims.unsettled.size()
        << ", not settled: " << error << '\n';
    return;
  }
  for (const std::int64_t id : claims.unsettled) {
    bool present = false;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      present = present || std::stoll(PQgetvalue(found.get(), row, 0)) == id;
    }
    out << "transfer " << id << " was in doubt: "
        << (present ? "found in the log at the end, committed\n"
                    : "not in the log at the end, not made\n");
    // An absent id joins neither list, so it still counts against the run: with 400 planned and
    // 399 committed, finding the last one makes 400, and not finding it fails the first check.
    if (present) {
      claims.committed.push_back(id);
    }
  }
  claims.unsettled.clear();
}

}  // namespace

std::optional<long long> queryNumber(Session& session,
                                     const Statement& statement,
                                     std::string& error) {
  const Result result = query(session, statement, error);
  if (!result) {
    return std::nullopt;
  }
  // sum() over no rows still gives one row, holding null, which PQgetvalue would return as an
  // empty string and stoll would throw on.
  if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
    error = "not one value";
    return std::nullopt;
  }
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

bool checkRun(const std::string& conninfo, Claims claims, std::ostream& out) {
  Session session(conninfo);
  settleInDoubt(session, claims, out);
  const auto committed = static_cast<long long>(claims.committed.size());
  std::vector<std::string> failed;
  // Runs one query and writes its figure; nullopt (and the reason) when it
  // could not be asked.
  const auto ask = [&](const Statement& statement) {
    std::string error;
    auto number = queryNumber(session, statement, error);
    if (!number) {
      out << "query failed: " << error << '\n';
    }
    return number;
  };
  // Collects names instead of returning early, so that every figure is written and every failed
  // check is listed.
  const auto expect = [&](bool holds, const char* name) {
    if (!holds) {
      failed.emplace_back(name);
    }
  };

  const auto rows = ask({"SELECT count(*) FROM pg_transfer_log", {}});
  // The -1 is only printed. The checks compare the optional itself, and an empty one equals no
  // number, so a query that failed also fails its check.
  out << "transfers committed: " << committed << " of " << claims.planned
      << ", rows in the log: " << rows.value_or(-1) << '\n';
  expect(committed == claims.planned, "every transfer committed");
  expect(rows == committed, "one row in the log per transfer committed");

  const auto twice =
      ask({"SELECT count(*) FROM (SELECT transfer_id FROM pg_transfer_log "
           "GROUP BY transfer_id HAVING count(*) > 1) AS repeated",
           {}});
  out << "transfer ids in the log more than once: " << twice.value_or(-1)
      << '\n';
  expect(twice == 0, "each transfer id at most once");

  // Equal counts can hide a mismatch: ids 1 and 2 committed against 1 and 3 in the log are two
  // each, yet id 2 is counted here.
  const auto missing =
      ask({"SELECT count(*) FROM unnest($1::bigint[]) AS claimed(id) "
           "WHERE NOT EXISTS (SELECT 1 FROM pg_transfer_log "
           "WHERE transfer_id = claimed.id)",
           {arrayOf(claims.committed)}});
  out << "committed transfers missing from the log: " << missing.value_or(-1)
      << '\n';
  expect(missing == 0, "every committed transfer in the log");

  const auto after = ask({"SELECT sum(balance) FROM pg_transfer_accounts", {}});
  out << "sum of balances: " << claims.sumBefore << " before, "
      << after.value_or(-1) << " after\n";
  // Tests the starting sum as well: 4 accounts of 1000 must give 4000, so a wrong start that
  // merely stayed the same does not pass.
  expect(claims.sumBefore == claims.accounts * claims.openingBalance &&
             after == claims.sumBefore,
         "sum of balances unchanged");

  // Works per account, so it finds errors that cancel out in the sum. An account opened with 1000
  // that received 30 and sent 50 must hold 980. Without coalesce, an account with no rows on one
  // side would be compared with null and drop out of the count.
  const auto off = ask(
      {"SELECT count(*) FROM pg_transfer_accounts AS a WHERE a.balance <> $1 "
       "+ (SELECT coalesce(sum(amount), 0) FROM pg_transfer_log "
       "WHERE to_id = a.id) "
       "- (SELECT coalesce(sum(amount), 0) FROM pg_transfer_log "
       "WHERE from_id = a.id)",
       {std::to_string(claims.openingBalance)}});
  out << "accounts whose balance differs from their log: " << off.value_or(-1)
      << '\n';
  expect(off == 0, "each balance is its opening balance plus its log");

  if (failed.empty()) {
    out << "all checks hold\n";
    return true;
  }
  out << "checks failed:";
  for (std::size_t i = 0; i < failed.size(); ++i) {
    out << (i == 0 ? " " : "; ") << failed[i];
  }
  out << '\n';
  return false;
}

}  // namespace pg
