/*
 * Judges a finished run of transfers by comparing what the client claims with what the database
 * holds. Transfers in doubt are looked up in the log first, because the later checks count and
 * list the committed ones. Each figure is then queried, printed and judged, and a figure that
 * could not be had marks its check as not run instead of failed. The queries go through a
 * callback, which checkRun binds to one session with retries, so judgeRun itself needs no
 * connection.
 */
#include "checks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <idioms/retry.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace pg {
namespace {

// The status is read before the null test, which libpq allows: PQresultStatus reports a null
// result as PGRES_FATAL_ERROR.
bool answered(const Answer& answer) {
  const ExecStatusType status = PQresultStatus(answer.result.get());
  return answer.result &&
         (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK);
}

// Runs `statement`, a query that changes nothing, with retries on a lost
// connection; returns its result, or null with the reason in `error`.
Result query(Session& session, const Statement& statement,
             std::chrono::milliseconds timeout, std::string& error) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = {50ms, 2.0, 1s, idioms::Jitter::full};
  // Lives outside the lambda because the retried outcome carries only a SqlStatus; the rows leave
  // through this variable.
  Result found;
  const auto answer = idioms::retry(
      [&]() -> idioms::Outcome<SqlStatus> {
        PGconn* connection = session.connection();
        // Without a connection the retries end at once, although the kind is lost, which further
        // down is the one kind tried again.
        if (connection == nullptr) {
          return idioms::fail(
              SqlStatus{SqlStatus::Kind::lost, "", session.failure()},
              idioms::RetryDecision::stop());
        }
        // Taken anew in each attempt and shared by both statements, so time spent on set_config is
        // taken from the query. The client waits kAnswerGrace past it, which leaves room for the
        // server's own timeout error to arrive.
        const Deadline deadline = Clock::now() + timeout;
        // Outside a transaction, the bound is the session's.
        Answer result =
            execute(connection,
                    {"SELECT set_config('statement_timeout', $1, false)",
                     {std::to_string(millisecondsLeft(deadline))}},
                    deadline + kAnswerGrace);
        if (answered(result)) {
          result = execute(connection, statement, deadline + kAnswerGrace);
        }
        if (answered(result)) {
          found = std::move(result.result);
          return idioms::succeed(SqlStatus{});
        }
        // Reached when either statement failed, since a failed set_config skips the query and
        // leaves its own result here.
        SqlStatus status = judgeFailure(connection, result);
        if (status.kind == SqlStatus::Kind::lost) {
          // Dropped before the failure is returned, because the next attempt starts by asking the
          // session for a connection.
          session.drop();
          return idioms::fail(std::move(status));
        }
        return idioms::fail(std::move(status), idioms::RetryDecision::stop());
      },
      policy);
  if (!answer.succeeded()) {
    // The first line says it; libpq's hints follow on others.
    error = describe(*answer.last);
    // Without a line break find returns npos, the largest size, so min keeps the whole text.
    error.resize(std::min(error.size(), error.find('\n')));
    if (answer.report.reason != idioms::StopReason::notRetryable) {
      error += " (" + std::string(idioms::toString(answer.report.reason)) + ")";
    }
    return nullptr;
  }
  return found;
}

// Returns the ids as a PostgreSQL array literal, "{1,2,3}", sent as a
// parameter's value.
std::string arrayOf(const std::vector<std::int64_t>& ids) {
  std::string text = "{";
  for (const std::int64_t id : ids) {
    // A size above 1 means an id already follows the brace, so the comma goes only between ids; an
    // empty list gives "{}", a valid empty array.
    if (text.size() > 1) {
      text += ',';
    }
    text += std::to_string(id);
  }
  return text + "}";
}

// Returns the one value of `result`, or nullopt with the reason in `error`.
std::optional<long long> numberOf(const Result& result, std::string& error) {
  // `error` is left alone here, as the query that returned null has already put its reason there.
  if (!result) {
    return std::nullopt;
  }
  // The null test matters for sum(), which gives one row holding NULL when the table is empty.
  if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
    error = "not one value";
    return std::nullopt;
  }
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

// Looks the transfers still in doubt up and settles them; returns false,
// and leaves them in doubt, when the lookup could not be made.
bool settleInDoubt(const CheckQuery& query, Claims& claims, std::ostream& out) {
  if (claims.unsettled.empty()) {
    return true;
  }
  std::string error;
  const Result found = query({"SELECT transfer_id FROM pg_transfer_log "
                              "WHERE transfer_id = ANY($1::bigint[])",
                              {arrayOf(claims.unsettled)}},
                             error);
  if (!found) {
    out << "transfers still in doubt: " << claims.unsettled.size()
        << ", not settled: " << error << '\n';
    return false;
  }
  std::vector<std::int64_t> inLog;
  inLog.reserve(static_cast<std::size_t>(PQntuples(found.get())));
  for (int row = 0; row < PQntuples(found.get()); ++row) {
    inLog.push_back(std::stoll(PQgetvalue(found.get(), row, 0)));
  }
  // An empty answer is a result too: it settles all the transfers in doubt as not made.
  settleFromLog(claims, inLog, out);
  return true;
}

// The checks' verdicts, by name, in the order they are made.
class Verdicts {
 public:
  // Records a check that could be judged.
  void judge(bool holds, const char* name) {
    if (!holds) {
      failed_.emplace_back(name);
    }
  }
  void notRun(const char* name) { notRun_.emplace_back(name); }

  // A failed check outranks one that could not run: with one of each, both lists are printed and
  // the verdict is failed.
  Verdict write(std::ostream& out) const {
    if (failed_.empty() && notRun_.empty()) {
      out << "all checks hold\n";
      return Verdict::hold;
    }
    writeList(out, "checks failed:", failed_);
    writeList(out, "checks could not run:", notRun_);
    return failed_.empty() ? Verdict::couldNotRun : Verdict::failed;
  }

 private:
  static void writeList(std::ostream& out, const char* head,
                        const std::vector<std::string>& names) {
    if (names.empty()) {
      return;
    }
    out << head;
    for (std::size_t i = 0; i < names.size(); ++i) {
      out << (i == 0 ? " " : "; ") << names[i];
    }
    out << '\n';
  }

  std::vector<std::string> failed_;
  std::vector<std::string> notRun_;
};

// A figure of the checks: its number, or why it could not be had.
struct Figure {
  std::optional<long long> value;
  std::string error;
};

std::ostream& operator<<(std::ostream& out, const Figure& figure) {
  if (figure.value) {
    return out << *figure.value;
  }
  return out << "could not run: " << figure.error;
}

}  // namespace

// With 4 and 7 unsettled and only 7 in the log, 7 joins the committed ids and 4 is dropped. The
// ids have to come from a lookup that succeeded, since absence counts as proof that a transfer was
// not made.
void settleFromLog(Claims& claims, const std::vector<std::int64_t>& inLog,
                   std::ostream& out) {
  for (const std::int64_t id : claims.unsettled) {
    const bool present =
        std::find(inLog.begin(), inLog.end(), id) != inLog.end();
    out << "transfer " << id << " was in doubt: "
        << (present ? "found in the log at the end, committed\n"
                    : "not in the log at the end, not made\n");
    if (present) {
      claims.committed.push_back(id);
    }
  }
  claims.unsettled.clear();
}

std::optional<long long> queryNumber(Session& session,
                                     const Statement& statement,
                                     std::chrono::milliseconds timeout,
                                     std::string& error) {
  return numberOf(query(session, statement, timeout, error), error);
}

Verdict checkRun(const std::string& conninfo, Claims claims,
                 const CheckBounds& bounds, std::ostream& out,
                 std::ostream* notices) {
  // The callback below holds this session by reference, so it has to outlive the call to judgeRun.
  Session session(conninfo, bounds.reconnectFor, notices);
  return judgeRun(
      std::move(claims),
      [&](const Statement& statement, std::string& error) {
        return query(session, statement, bounds.statementTimeout, error);
      },
      out);
}

Verdict judgeRun(Claims claims, const CheckQuery& query, std::ostream& out) {
  // Counted before settling, which empties the list; the count is needed only if the lookup fails.
  const std::size_t inDoubt = claims.unsettled.size();
  const bool settled = settleInDoubt(query, claims, out);
  // Read after settling, so that it includes transfers just found in the log.
  const auto committed = static_cast<long long>(claims.committed.size());
  Verdicts verdicts;
  const auto ask = [&](const Statement& statement) {
    Figure figure;
    figure.value = numberOf(query(statement, figure.error), figure.error);
    return figure;
  };
  // Judges a check on figures that came; one that did not leaves it unrun.
  const auto expect = [&](bool ran, bool holds, const char* name) {
    if (ran) {
      verdicts.judge(holds, name);
    } else {
      verdicts.notRun(name);
    }
  };

  const Figure rows = ask({"SELECT count(*) FROM pg_transfer_log", {}});
  out << "transfers committed: " << committed << " of " << claims.planned
      << ", rows in the log: " << rows << '\n';
  // Unsettled transfers may have committed: unless even they would not
  // make up the count, the check cannot be judged.
  const bool tooFewEvenIfAllCommitted =
      committed + static_cast<long long>(settled ? 0 : inDoubt) <
      claims.planned;
  // With 100 planned, 97 committed and 2 unsettled, at most 99 can have committed, so the check
  // runs and fails. With 3 unsettled it could still be 100, and it is listed as not run.
  expect(settled || tooFewEvenIfAllCommitted, committed == claims.planned,
         "every transfer committed");
  // Needs a settled list as well: an unsettled transfer may have its row in the log without being
  // counted in `committed`.
  expect(settled && rows.value.has_value(), rows.value == committed,
         "one row in the log per transfer committed");

  const Figure twice =
      ask({"SELECT count(*) FROM (SELECT transfer_id FROM pg_transfer_log "
           "GROUP BY transfer_id HAVING count(*) > 1) AS repeated",
           {}});
  out << "transfer ids in the log more than once: " << twice << '\n';
  expect(twice.value.has_value(), twice.value == 0,
         "each transfer id at most once");

  // Can be judged even with transfers in doubt, as only ids claimed as committed are sent.
  const Figure missing =
      ask({"SELECT count(*) FROM unnest($1::bigint[]) AS claimed(id) "
           "WHERE NOT EXISTS (SELECT 1 FROM pg_transfer_log "
           "WHERE transfer_id = claimed.id)",
           {arrayOf(claims.committed)}});
  out << "committed transfers missing from the log: " << missing << '\n';
  expect(missing.value.has_value(), missing.value == 0,
         "every committed transfer in the log");

  const Figure after =
      ask({"SELECT sum(balance) FROM pg_transfer_accounts", {}});
  out << "sum of balances: " << claims.sumBefore << " before, " << after
      << (after.value ? " after\n" : "\n");
  // Tests the start as well as the end: 10 accounts opened at 1000 have to sum to 10000 before the
  // run and again after it.
  expect(after.value.has_value(),
         claims.sumBefore == claims.accounts * claims.openingBalance &&
             after.value == claims.sumBefore,
         "sum of balances unchanged");

  // An account opened at 1000 that received 30 and sent 50 has to hold 980. The coalesce matters
  // for accounts without transfers on one side: their sum is NULL, the comparison would be NULL
  // too, and a wrong balance would go uncounted.
  const Figure off = ask(
      {"SELECT count(*) FROM pg_transfer_accounts AS a WHERE a.balance <> $1 "
       "+ (SELECT coalesce(sum(amount), 0) FROM pg_transfer_log "
       "WHERE to_id = a.id) "
       "- (SELECT coalesce(sum(amount), 0) FROM pg_transfer_log "
       "WHERE from_id = a.id)",
       {std::to_string(claims.openingBalance)}});
  out << "accounts whose balance differs from their log: " << off << '\n';
  expect(off.value.has_value(), off.value == 0,
         "each balance is its opening balance plus its log");

  return verdicts.write(out);
}

}  // namespace pg
