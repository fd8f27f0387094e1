// pg_transfer's command line.

#ifndef PG_TRANSFER_OPTIONS_HPP
#define PG_TRANSFER_OPTIONS_HPP

#include <string>

namespace pg {

inline constexpr const char* kUsage =
    "pg_transfer [--threads N] [--accounts N] [--transfers N] "
    "[--reconnect-seconds N] [CONNINFO]";

struct Options {
  int threads = 8;
  int accounts = 4;    // few, so that transfers collide often
  int transfers = 50;  // per thread
  // How long a thread's session keeps trying to reconnect before the thread
  // gives up: the run's own checks at its end always wait up to a minute.
  int reconnectSeconds = 60;
  std::string conninfo;
  bool help = false;
};

// Reads the command line into `options`. Returns an empty string, or why
// the command line is refused ("--threads must be at most 64", "unknown
// option --x", ...). Each number is a whole decimal number within its
// bounds: --threads 1 to 64 (the server's connections are few), --accounts 2
// to 10000, --transfers 1 to 10000 per thread, --reconnect-seconds 1 to 600.
std::string parseOptions(int argc, char** argv, Options& options);

}  // namespace pg

#endif  // PG_TRANSFER_OPTIONS_HPP
