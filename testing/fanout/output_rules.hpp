// Checks what one run of fanout wrote to standard output against the orders
// its two stages allow, for the tests, the stress tool and the benchmark.
//
// A run writes these pieces, each with one insertion: stage one's five
// messages "\n  msg #1".."\n  msg #5" in order, with "\n  started thread"
// anywhere among them; a lone "\n" after the join; stage two's five messages
// in any order, with "\n  started one thread for each item" anywhere among
// them; and "\n\n" last.

#ifndef IDIOMS_TESTING_FANOUT_OUTPUT_RULES_HPP
#define IDIOMS_TESTING_FANOUT_OUTPUT_RULES_HPP

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace idioms_testing::fanout {

// What a check found.
struct Verdict {
  // Why the output breaks the rules; empty when it obeys them.
  std::optional<std::string> error;
  // When the output obeys the rules: its pieces in order, one character
  // each: '1'..'5' a message, 'T' "\n  started thread", '/' the lone line
  // break, 'S' "\n  started one thread for each item", 'E' the final blank
  // line; e.g. "1T2345/31S524E". Two runs with the same signature wrote the
  // same bytes.
  std::string signature;

  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Checks the output of a run that went to the end: every piece exactly once
// (the messages twice), in an order the two stages allow, and nothing else.
Verdict checkOutput(std::string_view out);

// Checks the output of a run whose stage two stopped because task number
// startedTasks + 1 could not be started: all of stage one and the lone line
// break, then the messages of the tasks that did start (messages 1 to
// startedTasks, once each, in any order), and neither the started-tasks line
// nor the final blank line.
Verdict checkOutputAfterStartFailure(std::string_view out, int startedTasks);

// The number of pieces a run that went to the end writes.
constexpr std::size_t kPieceCount = 14;

// Names the pieces of a run that went to the end, in a fixed order that
// piecesOf() indexes: stage one's five messages and "started thread", the
// lone line break, stage two's five messages and "started one thread for
// each item", the final blank line.
const std::array<std::string_view, kPieceCount>& pieceNames();

// Returns the signature of every output that a run going to the end may
// write, each once, in lexicographic order. They are worked out from what
// orders the pieces: each thread writes its own pieces in program order, the
// join puts the lone line break after the worker's last message, the tasks
// start after the line break and are waited for before the blank line. Every
// order of the pieces that keeps these is one signature.
std::vector<std::string> validOrderings();

// Returns, for each character of a signature that checkOutput accepted, the
// index into pieceNames() of the piece it stands for: a digit before the
// lone line break is a stage-one message, one after it a stage-two message.
// Throws std::invalid_argument on a character that stands for no piece.
std::vector<std::size_t> piecesOf(std::string_view signature);

// Returns `bytes` on one line, with line breaks, quotes, backslashes and
// unprintable bytes written as C escapes, for showing an output in a report.
std::string escape(std::string_view bytes);

}  // namespace idioms_testing::fanout

#endif  // IDIOMS_TESTING_FANOUT_OUTPUT_RULES_HPP
