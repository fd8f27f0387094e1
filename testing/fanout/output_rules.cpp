#include "testing/fanout/output_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace idioms_testing::fanout {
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

// One piece of a complete run and the pieces that must come before it, as
// bits indexed like pieceNames().
struct PieceRule {
  char symbol;
  // Read through kPieceRules in pieceNames(), which cppcheck does not see.
  // cppcheck-suppress unusedStructMember
  std::string_view name;
  std::uint32_t after;
};

constexpr std::uint32_t bit(std::size_t piece) { return 1U << piece; }

constexpr std::size_t kLineBreakPiece = 6;
constexpr std::size_t kBlankLinePiece = 13;
constexpr std::uint32_t kStageTwo = 0x1f80;  // pieces 7 to 12

constexpr std::array<PieceRule, kPieceCount> kPieceRules{{
    // The worker writes its five messages in list order.
    {'1', "stage one: msg #1", 0},
    {'2', "stage one: msg #2", bit(0)},
    {'3', "stage one: msg #3", bit(1)},
    {'4', "stage one: msg #4", bit(2)},
    {'5', "stage one: msg #5", bit(3)},
    // main writes it after starting the worker, which may not have run yet.
    {'T', "started thread", 0},
    // main writes it after its own line and after joining the worker.
    {'/', "lone line break", bit(4) | bit(5)},
    // main starts the tasks after the line break; they run side by side.
    {'1', "stage two: msg #1", bit(kLineBreakPiece)},
    {'2', "stage two: msg #2", bit(kLineBreakPiece)},
    {'3', "stage two: msg #3", bit(kLineBreakPiece)},
    {'4', "stage two: msg #4", bit(kLineBreakPiece)},
    {'5', "stage two: msg #5", bit(kLineBreakPiece)},
    {'S', "started one thread for each item", bit(kLineBreakPiece)},
    // main writes it after waiting on every task's future.
    {'E', "blank line", kStageTwo},
}};

// Returns every order of the pieces that keeps kPieceRules, found by
// extending partial orders one piece at a time with every piece whose
// predecessors are all placed.
std::vector<std::string> ordersKeepingTheRules() {
  struct Partial {
    std::uint32_t placed;
    std::string order;
  };
  std::vector<std::string> orders;
  std::vector<Partial> open{{0, ""}};
  while (!open.empty()) {
    const Partial partial = std::move(open.back());
    open.pop_back();
    if (partial.order.size() == kPieceCount) {
      orders.push_back(partial.order);
      continue;
    }
    for (std::size_t piece = 0; piece < kPieceCount; ++piece) {
      const PieceRule& rule = kPieceRules.at(piece);
      if ((partial.placed & bit(piece)) == 0 &&
          (rule.after & ~partial.placed) == 0) {
        open.push_back(
            {partial.placed | bit(piece), partial.order + rule.symbol});
      }
    }
  }
  return orders;
}

}  // namespace

const std::array<std::string_view, kPieceCount>& pieceNames() {
  static const std::array<std::string_view, kPieceCount> names = [] {
    std::array<std::string_view, kPieceCount> result;
    for (std::size_t piece = 0; piece < kPieceCount; ++piece) {
      result.at(piece) = kPieceRules.at(piece).name;
    }
    return result;
  }();
  return names;
}

std::vector<std::string> validOrderings() {
  std::vector<std::string> orderings = ordersKeepingTheRules();
  std::sort(orderings.begin(), orderings.end());
  return orderings;
}

std::vector<std::size_t> piecesOf(std::string_view signature) {
  std::vector<std::size_t> pieces;
  const std::size_t stageTwo = signature.find('/');
  for (std::size_t position = 0; position < signature.size(); ++position) {
    const bool inStageTwo =
        stageTwo != std::string_view::npos && position > stageTwo;
    const std::size_t first = inStageTwo ? kLineBreakPiece + 1 : 0;
    const std::size_t last = inStageTwo ? kBlankLinePiece : kLineBreakPiece;
    std::size_t piece = first;
    while (piece <= last &&
           kPieceRules.at(piece).symbol != signature[position]) {
      ++piece;
    }
    if (piece > last) {
      throw std::invalid_argument("no piece is written as '" +
                                  std::string(1, signature[position]) +
                                  "' at position " + std::to_string(position) +
                                  " of \"" + std::string(signature) + "\"");
    }
    pieces.push_back(piece);
  }
  return pieces;
}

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

}  // namespace idioms_testing::fanout
