/*
 * Decides by exact code, or by the 08 prefix, whether an SQLSTATE is worth another attempt, and
 * parses a failed connect's verbose message line by line into code and text. The functions share
 * no state, and an empty SQLSTATE counts as not transient in both checks.
 */
#include "sqlstates.hpp"

#include <cctype>
#include <cstddef>
#include <string>

namespace pg {
namespace {

bool isSqlstateChar(char c) {
  // The cast matters because isdigit is undefined for a negative char, as in non-ASCII text.
  return std::isdigit(static_cast<unsigned char>(c)) != 0 ||
         (c >= 'A' && c <= 'Z');
}

// The severities the server puts before a connect's error.
constexpr const char* kSeverities[] = {"FATAL:  ", "ERROR:  ", "PANIC:  "};
constexpr std::size_t kSqlstateLength = 5;

}  // namespace

bool isTransientTransactionError(const std::string& sqlstate) {
  return sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "57014" ||
         sqlstate == "55P03";
}

bool isTransientConnectRefusal(const std::string& sqlstate) {
  return sqlstate == "53300" || sqlstate == "53000" || sqlstate == "53200" ||
         sqlstate == "57P03" || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate.rfind("08", 0) == 0;
}

ConnectError splitConnectError(const std::string& verboseMessage) {
  ConnectError error;
  std::size_t start = 0;
  while (start < verboseMessage.size()) {
    std::size_t end = verboseMessage.find('\n', start);
    if (end == std::string::npos) {
      end = verboseMessage.size();
    }
    std::string line = verboseMessage.substr(start, end - start);
    // After a last line without a newline this is size() + 1, which still ends the loop.
    start = end + 1;
    if (line.rfind("LOCATION:  ", 0) == 0) {
      continue;
    }
    for (const char* severity : kSeverities) {
      const std::size_t at = line.find(severity);
      if (at == std::string::npos) {
        continue;
      }
      const std::size_t code = at + std::char_traits<char>::length(severity);
      // For "FATAL:  53300: sorry", `code` is 8, so the line needs 15 characters and ": " at 13.
      // The length is tested first because compare throws when its position is past the end.
      const bool coded = line.size() >= code + kSqlstateLength + 2 &&
                         line.compare(code + kSqlstateLength, 2, ": ") == 0;
      bool valid = coded;
      for (std::size_t i = 0; valid && i < kSqlstateLength; ++i) {
        valid = isSqlstateChar(line[code + i]);
      }
      if (valid) {
        // The first server error is the one the connect failed on.
        if (error.sqlstate.empty()) {
          error.sqlstate = line.substr(code, kSqlstateLength);
        }
        // Later errors lose their code here too, though only the first is kept.
        line.erase(code, kSqlstateLength + 2);
      }
      break;
    }
    if (!error.message.empty()) {
      error.message += '\n';
    }
    error.message += line;
  }
  // Blank lines at the end of the input leave newlines here.
  while (!error.message.empty() && error.message.back() == '\n') {
    error.message.pop_back();
  }
  return error;
}

}  // namespace pg
