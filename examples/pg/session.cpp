#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <idioms/retry.hpp>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

bool succeeded(const Result& result) {
  const ExecStatusType status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Opens a connection with `conninfo`, bounded by the attempt's timeout, and
// judges it for idioms::retry: a server that does not answer yet (refused,
// no socket yet, starting up, shutting down, in recovery) is retried; a
// server that accepts connections but refused this one (a wrong password, a
// missing database or user) or a malformed `conninfo` stops the loop, since
// asking again cannot help. The failed connection comes back too: it holds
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

}  // namespace

std::string describe(const SqlStatus& status) {
  if (status.sqlstate.empty()) {
    return status.message;
  }
  return status.message + " (SQLSTATE " + status.sqlstate + ")";
}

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

SqlStatus judgeFailure(PGconn* connection, const PGresult* result) {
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
                         const Statement* guard) {
  const auto failed = [connection](const Result& result) {
    SqlStatus status = judgeFailure(connection, result.get());
    // A failed statement leaves the transaction aborted until ROLLBACK; a
    // lost connection has nothing left to roll back.
    if (status.kind == SqlStatus::Kind::refused &&
        PQtransactionStatus(connection) != PQTRANS_IDLE) {
      const Result rollback(PQexec(connection, "ROLLBACK"));
    }
    return status;
  };
  if (const Result begin =
          execute(connection, {"BEGIN ISOLATION LEVEL SERIALIZABLE", {}});
      !succeeded(begin)) {
    return failed(begin);
  }
  if (guard != nullptr) {
    const Result found = execute(connection, *guard);
    if (!succeeded(found)) {
      return failed(found);
    }
    if (PQntuples(found.get()) > 0) {
      // Nothing was written: whether this ROLLBACK arrives does not matter.
      const Result rollback(PQexec(connection, "ROLLBACK"));
      return {SqlStatus::Kind::skipped, "", ""};
    }
  }
  for (const Statement& statement : statements) {
    if (const Result result = execute(connection, statement);
        !succeeded(result)) {
      return failed(result);
    }
  }
  const Result commit = execute(connection, {"COMMIT", {}});
  if (succeeded(commit)) {
    return {};
  }
  SqlStatus status = judgeFailure(connection, commit.get());
  if (status.kind == SqlStatus::Kind::lost) {
    status.kind = SqlStatus::Kind::inDoubt;
  }
  return status;
}

Session::Session(std::string conninfo, std::chrono::seconds reconnectFor)
    : conninfo_(std::move(conninfo)), reconnectFor_(reconnectFor) {}

PGconn* Session::connection() {
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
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
        return connectOnce(conninfo_, attempt);
      },
      policy);
  stats_.attempts += connected.report.attempts;
  stats_.waited += connected.report.waited;
  if (!connected.value) {
    error_ = lastError(connected.last ? connected.last->get() : nullptr);
    reason_ = idioms::toString(connected.report.reason);
    gaveUp_ = true;
    return nullptr;
  }
  if (connectedBefore_) {
    ++stats_.reconnects;
  }
  connectedBefore_ = true;
  connection_ = std::move(*connected.value);
  return connection_.get();
}

void Session::drop() { connection_.reset(); }

}  // namespace pg
