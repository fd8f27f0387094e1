#include "transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <idioms/retry.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sqlstates.hpp"

using namespace std::chrono_literals;

namespace pg {
namespace {

// The statements of one transfer: the two updates in the order of the
// accounts' ids, so that two transfers seldom wait on each other's locks (a
// deadlock the server would have to find and break; conflicts remain, and
// SERIALIZABLE reports them), then its row in the log, keyed by its id.
std::vector<Statement> transferStatements(const std::string& id, int from,
                                          int to, const std::string& amount) {
  const std::string fromId = std::to_string(from);
  const std::string toId = std::to_string(to);
  Statement debit{
      "UPDATE pg_transfer_accounts SET balance = balance - $1 WHERE id = $2",
      {amount, fromId}};
  Statement credit{
      "UPDATE pg_transfer_accounts SET balance = balance + $1 WHERE id = $2",
      {amount, toId}};
  if (to < from) {
    std::swap(debit, credit);
  }
  return {debit,
          credit,
          {"INSERT INTO pg_transfer_log (transfer_id, from_id, to_id, amount) "
           "VALUES ($1, $2, $3, $4)",
           {id, fromId, toId, amount}}};
}

// What one transfer's retry loop saw, counted by the attempts.
struct Attempts {
  int serializationFailures = 0;
  int deadlocks = 0;
  int timeouts = 0;
  int lost = 0;
  int* lastCounted = nullptr;  // the counter of the last failure
  bool inDoubt = false;        // a COMMIT of it went unanswered
  bool foundInLog = false;     // settled by its row in the log
  bool connectGaveUp = false;
};

// Runs one attempt of a transfer on `session` and judges it for
// idioms::retry. After an unanswered COMMIT the transfer is looked up first,
// in the same transaction: present means it committed (a success, and
// nothing is applied again); absent means it was rolled back, and it is
// made now. The lookup is repeated on every later attempt, because the lost
// session's COMMIT may be processed by the server after a lookup found
// nothing; the updates of this attempt then conflict with it, and the next
// lookup finds it.
// The attempt's deadline is counted from when it has a connection: a
// reconnect has its own bound.
idioms::Outcome<SqlStatus> attemptTransfer(
    Session& session, const std::vector<Statement>& statements,
    const Statement& lookup, const idioms::Attempt& attempt, Attempts& seen) {
  PGconn* connection = session.connection();
  if (connection == nullptr) {
    seen.connectGaveUp = true;
    seen.lastCounted = nullptr;  // what came before this was retried
    return idioms::fail(SqlStatus{SqlStatus::Kind::lost, "", session.failure()},
                        idioms::RetryDecision::stop());
  }
  // [snippet pg-transfer-attempt]
  const Deadline deadline = Clock::now() + *attempt.timeout;
  SqlStatus status = runTransaction(connection, statements, deadline,
                                    seen.inDoubt ? &lookup : nullptr);
  switch (status.kind) {
    case SqlStatus::Kind::ok:
      return idioms::succeed(std::move(status));
    case SqlStatus::Kind::skipped:
      seen.foundInLog = true;
      return idioms::succeed(std::move(status));
    case SqlStatus::Kind::refused:
      if (!isTransientTransactionError(status.sqlstate)) {
        seen.lastCounted = nullptr;
        return idioms::fail(std::move(status), idioms::RetryDecision::stop());
      }
      seen.lastCounted = status.sqlstate == "40001"
                             ? &seen.serializationFailures
                         : status.sqlstate == "40P01" ? &seen.deadlocks
                                                      : &seen.timeouts;
      ++*seen.lastCounted;
      return idioms::fail(std::move(status));
    case SqlStatus::Kind::lost:
      seen.lastCounted = &seen.lost;
      ++seen.lost;
      session.drop();
      return idioms::fail(std::move(status));
    case SqlStatus::Kind::inDoubt:
      seen.lastCounted = nullptr;
      seen.inDoubt = true;
      session.drop();
      return idioms::fail(std::move(status));
  }
  return idioms::fail(std::move(status), idioms::RetryDecision::stop());
  // [end snippet]
}

}  // namespace

Tally makeTransfers(const Work& work) {
  Tally tally;
  Session session(work.conninfo, work.reconnectFor);

  idioms::RetryPolicy policy;
  policy.maxAttempts = kMaxTransferAttempts;
  policy.backoff = {2ms, 2.0, 100ms, idioms::Jitter::full};
  policy.maxElapsed = std::chrono::minutes(2);
  policy.attemptTimeout = work.attemptTimeout;

  std::mt19937 random(work.seed);
  std::uniform_int_distribution<int> account(1, work.accounts);
  std::uniform_int_distribution<int> amount(1, 100);
  for (int i = 0; i < work.count; ++i) {
    const std::int64_t id = work.firstId + i;
    const int from = account(random);
    int to = account(random);
    while (to == from) {
      to = account(random);
    }
    const std::string idText = std::to_string(id);
    const std::vector<Statement> statements =
        transferStatements(idText, from, to, std::to_string(amount(random)));
    const Statement lookup{
        "SELECT 1 FROM pg_transfer_log WHERE transfer_id = $1", {idText}};

    Attempts seen;
    const auto result = idioms::retry(
        [&](const idioms::Attempt& attempt) {
          return attemptTransfer(session, statements, lookup, attempt, seen);
        },
        policy);
    if (!result.succeeded() && seen.lastCounted != nullptr) {
      --*seen.lastCounted;  // the failure given up on was not retried
    }
    tally.serializationFailuresRetried += seen.serializationFailures;
    tally.deadlocksRetried += seen.deadlocks;
    tally.timeoutsRetried += seen.timeouts;
    tally.connectionsLostRetried += seen.lost;
    tally.worstAttempts = std::max(tally.worstAttempts, result.report.attempts);

    const std::string name = "transfer " + idText;
    if (seen.inDoubt) {
      ++tally.inDoubt;
      if (!result.succeeded()) {
        tally.unsettled.push_back(id);
      } else if (seen.foundInLog) {
        ++tally.inDoubtCommitted;
        tally.notes.push_back(name +
                              " was in doubt: found in the log, committed");
      } else {
        ++tally.inDoubtMadeAgain;
        tally.notes.push_back(
            name + " was in doubt: not in the log, rolled back, made again");
      }
    }
    if (result.succeeded()) {
      tally.committed.push_back(id);
      continue;
    }
    const std::string why =
        std::string(idioms::toString(result.report.reason)) + ", " +
        std::to_string(result.report.attempts) +
        " attempts): " + describe(*result.last);
    if (seen.connectGaveUp ||
        result.report.reason == idioms::StopReason::notRetryable) {
      tally.stopped = name;
      tally.stopped += " failed (";
      tally.stopped += why;
      break;
    }
    ++tally.givenUp;
    std::string note = name;
    note += " given up (";
    note += why;
    tally.notes.push_back(std::move(note));
  }
  tally.connects = session.stats();
  return tally;
}

}  // namespace pg
