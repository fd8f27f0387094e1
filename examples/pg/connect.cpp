#include "connect.hpp"

#include <chrono>
#include <idioms/retry.hpp>
#include <new>
#include <string>
#include <utility>

#include "sqlstates.hpp"

namespace pg {
namespace {

// Returns libpq's last message for `connection`, without its final newline.
std::string messageOf(const PGconn* connection) {
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  return message;
}

// Returns why `conninfo` cannot be read, or an empty string. What is not a
// connection string (no "=", no URI) is a database's name, as libpq takes it.
std::string malformed(const std::string& conninfo) {
  if (conninfo.find('=') == std::string::npos &&
      conninfo.rfind("postgres", 0) != 0) {
    return "";
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  std::string reason;
  if (options == nullptr) {
    reason = error != nullptr ? error : "out of memory";
    while (!reason.empty() && reason.back() == '\n') {
      reason.pop_back();
    }
  }
  PQconninfoFree(options);
  PQfreemem(error);
  return reason;
}

}  // namespace

idioms::Outcome<Connected> connectOnce(const std::string& conninfo,
                                       Deadline deadline) {
  if (std::string reason = malformed(conninfo); !reason.empty()) {
    return idioms::fail(Connected{nullptr, std::move(reason)},
                        idioms::RetryDecision::stop());
  }
  const std::string idle = std::to_string(kKeepalivesIdle);
  const std::string interval = std::to_string(kKeepalivesInterval);
  const std::string count = std::to_string(kKeepalivesCount);
  const std::string userTimeout = std::to_string(kTcpUserTimeoutMs);
  // With expand_dbname, "dbname" may be a whole connection string: what it
  // says overrides the keywords before it.
  const char* const keywords[] = {"keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {
      "1",           idle.c_str(),        interval.c_str(),
      count.c_str(), userTimeout.c_str(), conninfo.c_str(),
      nullptr};
  Connection connection(PQconnectStartParams(keywords, values, 1));
  if (!connection) {
    throw std::bad_alloc();
  }
  // The server's SQLSTATE reaches us only inside the message, and only at
  // this verbosity; splitConnectError takes it out again.
  PQsetErrorVerbosity(connection.get(), PQERRORS_VERBOSE);
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  bool timedOut = false;
  while (PQstatus(connection.get()) != CONNECTION_BAD &&
         polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    const SocketWait wait = waitForSocket(
        PQsocket(connection.get()), polling == PGRES_POLLING_WRITING, deadline);
    if (wait == SocketWait::deadlinePassed) {
      timedOut = true;
      break;
    }
    polling = PQconnectPoll(connection.get());
  }
  if (!timedOut && polling == PGRES_POLLING_OK &&
      PQstatus(connection.get()) == CONNECTION_OK) {
    PQsetErrorVerbosity(connection.get(), PQERRORS_DEFAULT);
    // Statements are sent and waited for by execute(), never blocking.
    if (PQsetnonblocking(connection.get(), 1) == 0) {
      return idioms::succeed(Connected{std::move(connection), ""});
    }
  }
  if (timedOut) {
    return idioms::fail(
        Connected{nullptr,
                  "no answer from the server before the connect's "
                  "deadline"});
  }
  ConnectError error = splitConnectError(messageOf(connection.get()));
  const bool passwordMissing = PQconnectionNeedsPassword(connection.get()) != 0;
  Connected failed{nullptr, std::move(error.message)};
  if (passwordMissing ||
      (!error.sqlstate.empty() && !isTransientConnectRefusal(error.sqlstate))) {
    return idioms::fail(std::move(failed), idioms::RetryDecision::stop());
  }
  return idioms::fail(std::move(failed));
}

}  // namespace pg
