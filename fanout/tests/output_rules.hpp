// Checks what one run of fanout wrote to standard output against the orders
// its two stages allow, for the tests and the stress tool.
//
// A run writes these pieces, each with one insertion: stage one's five
// messages "\n  msg #1".."\n  msg #5" in order, with "\n  started thread"
// anywhere among them; a lone "\n" after the join; stage two's five messages
// in any order, with "\n  started one thread for each item" anywhere among
// them; and "\n\n" last.

#ifndef FANOUT_TESTS_OUTPUT_RULES_HPP
#define FANOUT_TESTS_OUTPUT_RULES_HPP

#include <optional>
#include <string>
#include <string_view>

namespace idioms::fanout {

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

// Returns `bytes` on one line, with line breaks, quotes, backslashes and
// unprintable bytes written as C escapes, for showing an output in a report.
std::string escape(std::string_view bytes);

}  // namespace idioms::fanout

#endif  // FANOUT_TESTS_OUTPUT_RULES_HPP
