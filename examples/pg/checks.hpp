// The checks at the end of a run, made on a connection of their own against
// what the database holds, and the queries they use, retried when the
// connection is lost.

#ifndef PG_TRANSFER_CHECKS_HPP
#define PG_TRANSFER_CHECKS_HPP

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "session.hpp"

namespace pg {

// Returns the number that `statement`, a query of one value, gives, or
// nullopt with the reason in `error`. A lost connection is opened again and
// the query asked again (it changes nothing); a refusal is final.
std::optional<long long> queryNumber(Session& session,
                                     const Statement& statement,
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

// Settles the transfers still in doubt by their ids, then checks, on a
// fresh Session with `conninfo`: every transfer committed; the log has one
// row per transfer reported committed, each id at most once, and none of
// those missing; the sum of the balances is unchanged; and each account's
// balance is its opening balance plus its rows in the log. Writes each
// figure, then "all checks hold" or "checks failed: " with the name of each
// check that failed. Returns whether all hold.
bool checkRun(const std::string& conninfo, Claims claims, std::ostream& out);

}  // namespace pg

#endif  // PG_TRANSFER_CHECKS_HPP
