// The transfers one thread makes: each one SERIALIZABLE transaction, retried
// whole when the server rolled it back (a conflict with another transfer, a
// statement or lock wait cut off at the attempt's deadline, a lost or silent
// connection), and settled by its id when its COMMIT got no answer.

#ifndef PG_TRANSFER_TRANSFER_HPP
#define PG_TRANSFER_TRANSFER_HPP

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "session.hpp"

namespace pg {

// What one thread is to do: `count` transfers between accounts 1 to
// `accounts`, with the ids firstId, firstId + 1, ... The ids are the
// client's own, so that a transfer can be looked up after its COMMIT went
// unanswered.
struct Work {
  std::string conninfo;
  int accounts = 0;
  int count = 0;
  std::int64_t firstId = 1;
  unsigned seed = 0;
  std::chrono::seconds reconnectFor = Session::kReconnectFor;  // after a loss
  // How long one attempt of a transfer may take once it has a connection:
  // the server cuts off its statements and lock waits then, and the client
  // stops waiting for an answer kAnswerGrace later.
  std::chrono::milliseconds attemptTimeout{5000};
};

// What one thread's transfers did. The counts of failures retried leave out
// each transfer's last failure when it was given up on: that one was not
// retried.
struct Tally {
  std::vector<std::int64_t> committed;  // the ids, each once
  int serializationFailuresRetried = 0;
  int deadlocksRetried = 0;
  int timeoutsRetried = 0;              // statement_timeout, lock_timeout
  int connectionsLostRetried = 0;       // or silent, before COMMIT was sent
  int inDoubt = 0;                      // transfers whose COMMIT got no answer
  int inDoubtCommitted = 0;             // ... and were found in the log
  int inDoubtMadeAgain = 0;             // ... were not, and were made again
  std::vector<std::int64_t> unsettled;  // ... were given up on still in doubt
  int givenUp = 0;
  std::uint32_t worstAttempts = 0;
  std::vector<std::string> notes;  // one line per give-up or settlement
  std::string stopped;  // why the thread stopped before its last transfer
  ConnectStats connects;
};

// The longest a transfer is retried, in attempts; the time budget is two
// minutes, more than a reconnect waits for a server.
inline constexpr std::uint32_t kMaxTransferAttempts = 200;

// Makes work.count transfers of random amounts between random accounts on
// a Session of its own. A transfer that is given up on (attempts or time
// ran out) is noted and the next one made; a permanent failure, or a server
// that stays away longer than a reconnect waits, ends the thread's work,
// with the reason in Tally::stopped.
Tally makeTransfers(const Work& work);

}  // namespace pg

#endif  // PG_TRANSFER_TRANSFER_HPP
