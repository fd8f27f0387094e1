#include "session.hpp"

#include <chrono>
#include <idioms/retry.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "connect.hpp"

using namespace std::chrono_literals;

namespace pg {
namespace {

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

bool succeeded(const Answer& answer) {
  const ExecStatusType status = PQresultStatus(answer.result.get());
  return answer.result &&
         (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

// Sends what libpq holds for the server, reading what comes back meanwhile
// (the server may stop reading until we do). False when the connection
// failed or the deadline passed; `timedOut` says which.
bool flush(PGconn* connection, Deadline deadline, bool& timedOut) {
  while (true) {
    const int left = PQflush(connection);
    if (left <= 0) {
      return left == 0;
    }
    const SocketWait wait = waitForSocket(PQsocket(connection), true, deadline);
    if (wait == SocketWait::deadlinePassed) {
      timedOut = true;
      return false;
    }
    if (wait == SocketWait::failed || PQconsumeInput(connection) == 0) {
      return false;
    }
  }
}

}  // namespace

std::string describe(const SqlStatus& status) {
  if (status.sqlstate.empty()) {
    return status.message;
  }
  return status.message + " (SQLSTATE " + status.sqlstate + ")";
}

Answer execute(PGconn* connection, const Statement& statement,
               Deadline deadline) {
  std::vector<const char*> values;
  values.reserve(statement.params.size());
  for (const std::string& param : statement.params) {
    values.push_back(param.c_str());
  }
  Answer answer;
  if (PQsendQueryParams(connection, statement.sql,
                        static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0 ||
      !flush(connection, deadline, answer.timedOut)) {
    return answer;
  }
  // One statement gives one result, then null; an error result is kept
  // over anything that follows it.
  while (true) {
    while (PQisBusy(connection) != 0) {
      const SocketWait wait =
          waitForSocket(PQsocket(connection), false, deadline);
      if (wait == SocketWait::deadlinePassed) {
        answer.result.reset();
        answer.timedOut = true;
        return answer;
      }
      if (wait == SocketWait::failed || PQconsumeInput(connection) == 0) {
        break;  // PQgetResult now reports the failure
      }
    }
    Result next(PQgetResult(connection));
    if (!next) {
      return answer;
    }
    if (!answer.result ||
        PQresultStatus(answer.result.get()) != PGRES_FATAL_ERROR) {
      answer.result = std::move(next);
    }
  }
}

SqlStatus judgeFailure(PGconn* connection, const Answer& answer) {
  if (answer.timedOut) {
    return {SqlStatus::Kind::lost, "",
            "no answer from the server before the attempt's deadline"};
  }
  const PGresult* result = answer.result.get();
  const char* sqlstate = result != nullptr
                             ? PQresultErrorField(result, PG_DIAG_SQLSTATE)
                             : nullptr;
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                        : nullptr;
  std::string message = primary != nullptr ? primary : lastError(connection);
  if (sqlstate == nullptr || PQstatus(connection) != CONNECTION_OK) {
    return {SqlStatus::Kind::lost, "", std::move(message)};
  }
  return {SqlStatus::Kind::refused, sqlstate, std::move(message)};
}

SqlStatus runTransaction(PGconn* connection,
                         const std::vector<Statement>& statements,
                         Deadline deadline, const Statement* guard) {
  const Deadline waitUntil = deadline + kAnswerGrace;
  const auto run = [&](const Statement& statement) {
    return execute(connection, statement, waitUntil);
  };
  // Ends the transaction on a live connection; a ROLLBACK that gets no
  // answer leaves the connection mid-query, and lost.
  const auto rollBack = [&](SqlStatus status) {
    if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
      const Answer rollback = run({"ROLLBACK", {}});
      if (!succeeded(rollback)) {
        SqlStatus lost = judgeFailure(connection, rollback);
        lost.kind = SqlStatus::Kind::lost;
        return lost;
      }
    }
    return status;
  };
  const auto failed = [&](const Answer& answer) {
    SqlStatus status = judgeFailure(connection, answer);
    // A failed statement leaves the transaction aborted until ROLLBACK; a
    // lost connection has nothing left to roll back.
    return status.kind == SqlStatus::Kind::refused ? rollBack(std::move(status))
                                                   : status;
  };
  if (const Answer begin = run({"BEGIN ISOLATION LEVEL SERIALIZABLE", {}});
      !succeeded(begin)) {
    return failed(begin);
  }
  // The server's own bounds: it ends a statement that runs, a lock that is
  // not granted or a transaction left idle at the deadline, and says so on
  // a connection that still works.
  const std::string left = std::to_string(millisecondsLeft(deadline));
  if (const Answer bounds =
          run({"SELECT set_config('statement_timeout', $1, true), "
               "set_config('lock_timeout', $1, true), "
               "set_config('idle_in_transaction_session_timeout', $1, true)",
               {left}});
      !succeeded(bounds)) {
    return failed(bounds);
  }
  if (guard != nullptr) {
    const Answer found = run(*guard);
    if (!succeeded(found)) {
      return failed(found);
    }
    if (PQntuples(found.result.get()) > 0) {
      // Nothing was written: a ROLLBACK that gets no answer changes
      // nothing, and Session::connection() drops what it left mid-query.
      rollBack({});
      return {SqlStatus::Kind::skipped, "", ""};
    }
  }
  for (const Statement& statement : statements) {
    if (const Answer answer = run(statement); !succeeded(answer)) {
      return failed(answer);
    }
  }
  const Answer commit = run({"COMMIT", {}});
  if (succeeded(commit)) {
    return {};
  }
  SqlStatus status = judgeFailure(connection, commit);
  if (status.kind == SqlStatus::Kind::lost) {
    status.kind = SqlStatus::Kind::inDoubt;
  }
  return status;
}

Session::Session(std::string conninfo, std::chrono::seconds reconnectFor,
                 std::ostream* notices)
    : conninfo_(std::move(conninfo)),
      reconnectFor_(reconnectFor),
      notices_(notices) {}

PGconn* Session::connection() {
  // A connection left mid-query (its answer did not come in time) is of no
  // further use: its next answer would be the old one.
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
      PQtransactionStatus(connection_.get()) != PQTRANS_ACTIVE) {
    return connection_.get();
  }
  connection_.reset();
  if (gaveUp_) {
    return nullptr;
  }
  idioms::RetryPolicy policy;
  policy.maxAttempts = 1000;  // the time budget is the limit
  policy.backoff = {50ms, 2.0, 1s, idioms::Jitter::full};
  policy.maxElapsed = reconnectFor_;
  policy.attemptTimeout = 5s;
  auto connected = idioms::retry(
      [this](const idioms::Attempt& attempt) {
        auto outcome = connectOnce(conninfo_, Clock::now() + *attempt.timeout);
        if (notices_ != nullptr && attempt.number == 1 &&
            !outcome.succeeded() && outcome.decision().retries()) {
          const std::string& error = outcome.value().error;
          *notices_ << "waiting for the server ("
                    << error.substr(0, error.find('\n'))
                    << "), trying again for up to " << reconnectFor_.count()
                    << " s\n"
                    << std::flush;
        }
        return outcome;
      },
      policy);
  stats_.attempts += connected.report.attempts;
  stats_.waited += connected.report.waited;
  if (!connected.value) {
    error_ = connected.last ? connected.last->error : "no connect attempt";
    reason_ = idioms::toString(connected.report.reason);
    gaveUp_ = true;
    return nullptr;
  }
  if (connectedBefore_) {
    ++stats_.reconnects;
  }
  connectedBefore_ = true;
  connection_ = std::move(connected.value->connection);
  return connection_.get();
}

void Session::drop() { connection_.reset(); }

}  // namespace pg
