#include "output_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace idioms::fanout {
namespace {

constexpr std::string_view kStartedThread = "\n  started thread";
constexpr std::string_view kStartedTasks =
    "\n  started one thread for each item";
constexpr std::string_view kMessagePrefix = "\n  msg #";
constexpr std::string_view kBlankLine = "\n\n";
constexpr std::size_t kMessageSize = kMessagePrefix.size() + 1;
constexpr int kMessages = 5;

// Returns the signature character of the text piece at the start of `rest`,
// or '\0' when no message or progress line starts there.
char textPieceAt(std::string_view rest) {
  if (rest.substr(0, kStartedTasks.size()) == kStartedTasks) {
    return 'S';
  }
  if (rest.substr(0, kStartedThread.size()) == kStartedThread) {
    return 'T';
  }
  if (rest.size() >= kMessageSize &&
      rest.substr(0, kMessagePrefix.size()) == kMessagePrefix) {
    const char digit = rest[kMessagePrefix.size()];
    if (digit >= '1' && digit < '1' + kMessages) {
      return digit;
    }
  }
  return '\0';
}

std::size_t pieceSize(char piece) {
  switch (piece) {
    case 'S':
      return kStartedTasks.size();
    case 'T':
      return kStartedThread.size();
    case '/':
      return 1;
    case 'E':
      return kBlankLine.size();
    default:
      return kMessageSize;
  }
}

// Splits `out` into its pieces and writes one signature character per piece
// to `pieces`. Every piece starts with a line break, and the lone line break
// and the blank line hold nothing else, so a line break counts as a piece of
// its own only where no message or progress line starts. "\n\n" is taken as
// the blank line only at the very end, the one place it may stand; anywhere
// else it reads as two lone line breaks, which the order checks reject.
// Returns an error naming the first bytes that are no piece.
std::optional<std::string> splitPieces(std::string_view out,
                                       std::string& pieces) {
  std::size_t offset = 0;
  while (offset < out.size()) {
    const std::string_view rest = out.substr(offset);
    char piece = textPieceAt(rest);
    if (piece == '\0') {
      if (rest == kBlankLine) {
        piece = 'E';
      } else if (rest.front() == '\n') {
        piece = '/';
      } else {
        return "bytes at offset " + std::to_string(offset) +
               " are no piece: \"" + escape(rest.substr(0, 16)) + "\"" +
               (rest.size() > 16 ? "..." : "");
      }
    }
    pieces += piece;
    offset += pieceSize(piece);
  }
  return std::nullopt;
}

// Returns `pieces` without its characters equal to `piece`, and how many
// there were.
std::pair<std::string, std::size_t> without(std::string_view pieces,
                                            char piece) {
  std::string rest;
  std::size_t count = 0;
  for (const char current : pieces) {
    if (current == piece) {
      ++count;
    } else {
      rest += current;
    }
  }
  return {rest, count};
}

// Checks split pieces: stage one, the lone line break, then the messages
// 1..stageTwoMessages in any order and, when `finished`, the started-tasks
// line among them and the blank line last.
std::optional<std::string> checkPieces(std::string_view pieces,
                                       int stageTwoMessages, bool finished) {
  std::string_view body = pieces;
  if (finished) {
    if (pieces.empty() || pieces.back() != 'E') {
      return std::string(R"(it does not end with the blank line "\n\n")");
    }
    body.remove_suffix(1);
  } else if (body.find('E') != std::string_view::npos) {
    return std::string(R"(it holds the final blank line "\n\n")");
  }

  const std::size_t lineBreak = body.find('/');
  if (lineBreak == std::string_view::npos) {
    return std::string("it holds no lone line break after stage one");
  }
  if (body.find('/', lineBreak + 1) != std::string_view::npos) {
    return std::string("it holds more than one lone line break");
  }

  const auto [stageOne, startedThread] =
      without(body.substr(0, lineBreak), 'T');
  if (startedThread != 1 || stageOne != "12345") {
    return std::string(
        "stage one must be messages 1 to 5 in order with one "
        "\"\\n  started thread\" among them");
  }

  const auto [stageTwo, startedTasks] =
      without(body.substr(lineBreak + 1), 'S');
  if (startedTasks != (finished ? 1U : 0U)) {
    return std::string(finished ? "stage two must hold one \"\\n  started one "
                                  "thread for each item\""
                                : "stage two must not hold \"\\n  started one "
                                  "thread for each item\" when a task failed");
  }
  std::string sorted = stageTwo;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != std::string_view("12345").substr(
                    0, static_cast<std::size_t>(stageTwoMessages))) {
    return "stage two must hold messages 1 to " +
           std::to_string(stageTwoMessages) + " once each";
  }
  return std::nullopt;
}

Verdict check(std::string_view out, int stageTwoMessages, bool finished) {
  Verdict verdict;
  std::string pieces;
  verdict.error = splitPieces(out, pieces);
  if (!verdict.error) {
    verdict.error = checkPieces(pieces, stageTwoMessages, finished);
    if (verdict.error) {
      *verdict.error += " (pieces: \"" + pieces + "\")";
    }
  }
  if (!verdict.error) {
    verdict.signature = std::move(pieces);
  }
  return verdict;
}

}  // namespace

Verdict checkOutput(std::string_view out) {
  return check(out, kMessages, true);
}

Verdict checkOutputAfterStartFailure(std::string_view out, int startedTasks) {
  if (startedTasks < 0 || startedTasks >= kMessages) {
    return {"a start failure leaves 0 to 4 started tasks, not " +
                std::to_string(startedTasks),
            {}};
  }
  return check(out, startedTasks, false);
}

std::string escape(std::string_view bytes) {
  std::string result;
  for (const char byte : bytes) {
    switch (byte) {
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      default:
        if (byte >= ' ' && byte <= '~') {
          result += byte;
        } else {
          constexpr std::string_view kDigits = "0123456789abcdef";
          const auto value = static_cast<unsigned char>(byte);
          result += "\\x";
          result += kDigits[value / 16U];
          result += kDigits[value % 16U];
        }
    }
  }
  return result;
}

}  // namespace idioms::fanout
