// The checks at the end of a run, made on a connection of their own against
// what the database holds, and the queries they use, retried when the
// connection is lost, within the run's own bounds.

#ifndef PG_TRANSFER_CHECKS_HPP
#define PG_TRANSFER_CHECKS_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "session.hpp"

namespace pg {

// Returns the number that `statement`, a query of one value, gives, or
// nullopt with the reason in `error`. The server cuts the query off after
// `timeout`, and the client stops waiting kAnswerGrace later. A lost
// connection is opened again and the query asked again (it changes
// nothing); a refusal is final.
std::optional<long long> queryNumber(Session& session,
                                     const Statement& statement,
                                     std::chrono::milliseconds timeout,
                                     std::string& error);

// What the run says it did, for the checks to compare with the database.
struct Claims {
  int accounts = 0;
  long long openingBalance = 0;
  long long sumBefore = 0;
  int planned = 0;                      // transfers to make
  std::vector<std::int64_t> committed;  // ids reported committed
  std::vector<std::int64_t> unsettled;  // ids still in doubt
};

// Moves each transfer still in doubt that `inLog` holds to the committed
// ones, and writes how each was settled; none is left in doubt.
void settleFromLog(Claims& claims, const std::vector<std::int64_t>& inLog,
                   std::ostream& out);

// The bounds the checks keep: the run's own.
struct CheckBounds {
  std::chrono::seconds reconnectFor = Session::kReconnectFor;
  std::chrono::milliseconds statementTimeout{5000};
};

enum class Verdict { hold, failed, couldNotRun };

// Runs one query of the checks, a query that changes nothing: returns its
// result, or null with the reason in `error`.
using CheckQuery =
    std::function<Result(const Statement& statement, std::string& error)>;

// Settles the transfers still in doubt by their ids, then checks, with
// `query`: every transfer committed; the log has one row per transfer
// reported committed, each id at most once, and none of those missing; the
// sum of the balances is unchanged; and each account's balance is its
// opening balance plus its rows in the log. Writes each figure, or "could
// not run: " and why in its place, then "all checks hold", or "checks
// failed: " with the name of each check that failed and "checks could not
// run: " with the name of each check whose query was not answered.
Verdict judgeRun(Claims claims, const CheckQuery& query, std::ostream& out);

// judgeRun() on a fresh Session with `conninfo`, each query retried on a
// lost connection, within `bounds`. `notices` is told when the connect
// waits for the server.
Verdict checkRun(const std::string& conninfo, Claims claims,
                 const CheckBounds& bounds, std::ostream& out,
                 std::ostream* notices = nullptr);

}  // namespace pg

#endif  // PG_TRANSFER_CHECKS_HPP
