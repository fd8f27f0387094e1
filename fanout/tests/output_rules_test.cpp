/*
 * Tests the output rules on hand-made outputs, without running the program itself. Table rows are
 * spelled as short piece strings that build() turns into bytes, with raw bytes mixed in where an
 * output must be torn or malformed. Two parameterised suites pass each row to the check for a
 * complete run or for one cut short by a failed start, and both leave the judging to
 * expectVerdict(). A last test covers escape(), which the suites also use to show an output when a
 * row fails.
 */
#include "output_rules.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace idioms::fanout {
namespace {

// Builds an output from one character per piece, in the alphabet of
// Verdict::signature, so that a table row shows its order at a glance.
std::string build(std::string_view pieces) {
  std::string out;
  for (const char piece : pieces) {
    switch (piece) {
      case 'T':
        out += "\n  started thread";
        break;
      case 'S':
        out += "\n  started one thread for each item";
        break;
      case '/':
        out += "\n";
        break;
      case 'E':
        out += "\n\n";
        break;
      // Takes any other character as a message number, in range or not: build("0") gives "\n  msg
      // #0", which the rules must refuse.
      default:
        out += "\n  msg #";
        out += piece;
    }
  }
  return out;
}

// One table row: an output and whether the rules must accept it.
struct Case {
  const char* name;
  std::string out;
  bool accepted;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

// GoogleTest makes this part of the test's full name, so row names must be unique within a table
// and hold no spaces or punctuation.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Judges both ways: an accepted output must come with a signature that rebuilds it byte for byte,
// a rejected one with a reason and no signature.
void expectVerdict(const Case& row, const Verdict& verdict) {
  if (row.accepted) {
    // The streamed operand is evaluated only when the expectation fails, so the error is
    // dereferenced only when there is one.
    EXPECT_TRUE(verdict.ok()) << *verdict.error;
    // Every accepted row is built from its own signature.
    EXPECT_EQ(build(verdict.signature), row.out);
  } else {
    // ASSERT, not EXPECT: it returns from this function on failure, which keeps the next line from
    // dereferencing an empty error.
    ASSERT_FALSE(verdict.ok()) << "accepted \"" << escape(row.out) << "\"";
    EXPECT_FALSE(verdict.error->empty());
    EXPECT_TRUE(verdict.signature.empty());
  }
}

class FanoutCompleteRun : public ::testing::TestWithParam<Case> {};

TEST_P(FanoutCompleteRun, FollowsTheOrderingRules) {
  const Case& row = GetParam();
  // The expectations sit in a shared function, so the trace is what ties a failure to this output.
  SCOPED_TRACE(escape(row.out));
  expectVerdict(row, checkOutput(row.out));
}

// Starting point for rows that add or cut bytes at the very end.
const std::string kValid = build("T12345/31524SE");

INSTANTIATE_TEST_SUITE_P(
    Accepted, FanoutCompleteRun,
    ::testing::Values(
        Case{"StartedThreadFirst", build("T12345/12345SE"), true},
        Case{"StartedThreadBetween", build("123T45/12345SE"), true},
        Case{"StartedThreadLast", build("12345T/12345SE"), true},
        Case{"StageTwoShuffled", build("12345T/31524SE"), true},
        Case{"StageTwoAllBeforeProgressLine", build("1T2345/31524SE"), true},
        Case{"StageTwoAllAfterProgressLine", build("1234T5/S31524E"), true},
        Case{"ProgressLineInsideStageTwo", build("T12345/52S143E"), true}),
    caseName);

// Rows fail at one of two steps. Torn or foreign bytes stop the split: "\n  msg #44" reads as
// message 4 and then a stray "4". Others split well but break the order: one more "\n" after
// kValid reads as a second lone line break before the blank line, and kValid less its last byte
// ends in a lone line break instead of the blank line.
INSTANTIATE_TEST_SUITE_P(
    Rejected, FanoutCompleteRun,
    ::testing::Values(
        Case{"Empty", "", false},
        Case{"StageOneMessageMissing", build("T1245/31524SE"), false},
        Case{"StageTwoMessageMissing", build("T12345/3152SE"), false},
        Case{"StartedThreadMissing", build("12345/31524SE"), false},
        Case{"LoneLineBreakMissing", build("T1234531524SE"), false},
        Case{"ProgressLineMissing", build("T12345/31524E"), false},
        Case{"BlankLineMissing", build("T12345/31524S"), false},
        Case{"StartedThreadDoubled", build("TT12345/31524SE"), false},
        Case{"StageOneMessageDoubled", build("T123345/31524SE"), false},
        Case{"StageTwoMessageDoubled", build("T12345/315244SE"), false},
        Case{"StageTwoMessageInsteadOfAnother", build("T12345/31554SE"), false},
        Case{"LoneLineBreakDoubled", build("T12345//31524SE"), false},
        Case{"ProgressLineDoubled", build("T12345/31524SSE"), false},
        Case{"BlankLineDoubled", build("T12345/31524SEE"), false},
        Case{"StageOneOutOfOrder", build("T13245/31524SE"), false},
        Case{"StageOneReversed", build("54321T/31524SE"), false},
        Case{"StageTwoMessageBeforeLoneLineBreak", build("T123453/1524SE"),
             false},
        Case{"StartedThreadAfterLoneLineBreak", build("12345/T31524SE"), false},
        Case{"ProgressLineInStageOne", build("T12S345/31524E"), false},
        Case{"BlankLineBeforeLastMessage", build("T12345/3152SE4"), false},
        Case{"BlankLineFirst", build("ET12345/31524S"), false},
        Case{"MessageTornAroundAnother",
             build("T12345/31") + "\n  ms" + build("5") + "g #2" + build("4SE"),
             false},
        Case{"MessageTornAfterItsLineBreak",
             build("T12345/31") + "\n" + build("5") + "  msg #2" + build("4SE"),
             false},
        Case{"ProgressLineTorn",
             build("T12345/315") + "\n  started one thread" + build("2") +
                 " for each item" + build("4E"),
             false},
        Case{"MessageNumberZero", build("T12345/31524SE") + build("0"), false},
        Case{"MessageNumberSix",
             build("T12345/3152") + "\n  msg #6" + build("4SE"), false},
        Case{"ExtraByteAtEnd", kValid + " ", false},
        Case{"ExtraLineBreakAtEnd", kValid + "\n", false},
        Case{"ExtraByteInMessage",
             build("T12345/3152") + "\n  msg #44" + build("SE"), false},
        Case{"CarriageReturnLineEnd", build("T12345/31524S") + "\r\n\r\n",
             false},
        Case{"LastByteCut", kValid.substr(0, kValid.size() - 1), false}),
    caseName);

// Pairs each row with the number of stage-two tasks that did start.
class FanoutRunAfterStartFailure
    : public ::testing::TestWithParam<std::pair<int, Case>> {};

TEST_P(FanoutRunAfterStartFailure, FollowsTheOrderingRules) {
  const auto& [startedTasks, row] = GetParam();
  SCOPED_TRACE(escape(row.out));
  SCOPED_TRACE("started tasks: " + std::to_string(startedTasks));
  expectVerdict(row, checkOutputAfterStartFailure(row.out, startedTasks));
}

std::string startFailureCaseName(
    const ::testing::TestParamInfo<std::pair<int, Case>>& info) {
  return info.param.second.name;
}

// The number decides which messages stage two must hold: with 2, "21" sorts to "12" and passes;
// with 3 the same bytes lack message 3. 5 is refused before the bytes are looked at, since a
// failed start leaves at most 4 tasks.
INSTANTIATE_TEST_SUITE_P(
    Cases, FanoutRunAfterStartFailure,
    ::testing::Values(
        std::pair{0, Case{"NoTaskStarted", build("1T2345/"), true}},
        std::pair{2, Case{"TwoTasksStarted", build("T12345/21"), true}},
        std::pair{4, Case{"FourTasksStarted", build("12345T/4213"), true}},
        std::pair{3, Case{"StartedMessageMissing", build("T12345/21"), false}},
        std::pair{1, Case{"UnstartedMessage", build("T12345/2"), false}},
        std::pair{2, Case{"MessageDoubled", build("T12345/11"), false}},
        std::pair{1, Case{"ProgressLinePresent", build("T12345/1S"), false}},
        std::pair{1, Case{"BlankLinePresent", build("T12345/1E"), false}},
        std::pair{1, Case{"StageOneIncomplete", build("T1234/1"), false}},
        std::pair{0, Case{"LoneLineBreakMissing", build("T12345"), false}},
        std::pair{0, Case{"Empty", "", false}},
        std::pair{5,
                  Case{"FiveTasksAreNoFailure", build("T12345/31524"), false}}),
    startFailureCaseName);

// The last byte, 0xff, is negative where char is signed; it must still come out as two hex digits,
// 255 / 16 = 15 and 255 % 16 = 15, so "ff".
TEST(FanoutEscape, ShowsEveryByteOnOneLine) {
  EXPECT_EQ(escape(std::string("a\n\"\\\r\t\x01\xff", 8)),
            "a\\n\\\"\\\\\\r\\t\\x01\\xff");
}

}  // namespace
}  // namespace idioms::fanout
