// pg_transfer's command line.

#ifndef PG_TRANSFER_OPTIONS_HPP
#define PG_TRANSFER_OPTIONS_HPP

#include <string>

namespace pg {

inline constexpr const char* kUsage =
    "pg_transfer [--threads N] [--accounts N] [--transfers N] "
    "[--reconnect-seconds N] [--statement-timeout MS] [CONNINFO]";

struct Options {
  int threads = 8;
  int accounts = 4;    // few, so that transfers collide often
  int transfers = 50;  // per thread
  // How long a session keeps trying to reconnect before it gives up: each
  // thread's, and the final checks' own.
  int reconnectSeconds = 60;
  // How long one attempt of a transaction or a query may take once it has
  // a connection, in milliseconds: the server cuts off its statements and
  // lock waits then, and the client stops waiting for the answer soon after.
  int statementTimeoutMs = 5000;
  std::string conninfo;
  bool help = false;
};

// Reads the command line into `options`. Returns an empty string, or why
// the command line is refused ("--threads must be at most 64", "unknown
// option --x", ...). Each number is a whole decimal number within its
// bounds: --threads 1 to 64 (the server's connections are few), --accounts 2
// to 10000, --transfers 1 to 10000 per thread, --reconnect-seconds 1 to 600,
// --statement-timeout 1 to 600000 (ten minutes).
std::string parseOptions(int argc, char** argv, Options& options);

}  // namespace pg

#endif  // PG_TRANSFER_OPTIONS_HPP
