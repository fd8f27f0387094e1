/*
 * Checks the output rules from both sides: outputs that must pass, and outputs with one thing
 * wrong that must not. Short strings of piece characters go through build() to become real output
 * bytes, the checker judges those bytes, and expectVerdict compares the verdict with the table
 * row. One table covers complete runs, another runs whose second stage stopped early. The
 * remaining tests compare the checker with the generated list of valid orderings, then pin down
 * the numbering of pieces and the escaping used in failure messages.
 */
#include "testing/fanout/output_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace idioms_testing::fanout {
namespace {

// Builds an output from one character per piece, in the alphabet of
// Verdict::signature, so that a table row shows its order at a glance.
std::string build(std::string_view pieces) {
  // Message and progress pieces begin with their line break rather than end with one, so "5/3"
  // becomes "\n  msg #5\n\n  msg #3". The bytes do not always tell the characters apart: "//" and
  // "E" both give two line breaks.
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
      // Any other character is taken as a message number unchecked, which lets a row ask for a
      // message that must not exist, such as '0' for "msg #0".
      default:
        out += "\n  msg #";
        out += piece;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string out;
  bool accepted;
};

// The rows of the tables below: an output the rules accept, or one they
// reject.
Case accepted(const char* name, std::string out) {
  return {name, std::move(out), true};
}
Case rejected(const char* name, std::string out) {
  return {name, std::move(out), false};
}

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

// GoogleTest makes this part of the test's name, so a row's name must be unique within its table
// and hold no spaces or punctuation.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

void expectVerdict(const Case& row, const Verdict& verdict) {
  if (row.accepted) {
    // The streamed text is evaluated only when the check fails, so `error` is not dereferenced for
    // an accepted output.
    EXPECT_TRUE(verdict.ok()) << *verdict.error;
    // Every accepted row is built from its own signature.
    EXPECT_EQ(build(verdict.signature), row.out);
  } else {
    // ASSERT rather than EXPECT, because it returns from this helper before the next line
    // dereferences `error`. It does not end the calling test.
    ASSERT_FALSE(verdict.ok()) << "accepted \"" << escape(row.out) << "\"";
    EXPECT_FALSE(verdict.error->empty());
    EXPECT_TRUE(verdict.signature.empty());
  }
}

class FanoutCompleteRun : public ::testing::TestWithParam<Case> {};

TEST_P(FanoutCompleteRun, FollowsTheOrderingRules) {
  const Case& row = GetParam();
  SCOPED_TRACE(escape(row.out));
  expectVerdict(row, checkOutput(row.out));
}

// A complete, valid output for the rows that add or cut single bytes. It ends in the two line
// breaks of 'E', so cutting the last byte leaves one.
const std::string kValid = build("T12345/31524SE");

// Between them the rows move 'T' through the start, middle and end of stage one and 'S' through
// the start, middle and end of stage two, while stage one's messages stay in the order 1 to 5.
INSTANTIATE_TEST_SUITE_P(
    Accepted, FanoutCompleteRun,
    ::testing::Values(
        accepted("StartedThreadFirst", build("T12345/12345SE")),
        accepted("StartedThreadBetween", build("123T45/12345SE")),
        accepted("StartedThreadLast", build("12345T/12345SE")),
        accepted("StageTwoShuffled", build("12345T/31524SE")),
        accepted("StageTwoAllBeforeProgressLine", build("1T2345/31524SE")),
        accepted("StageTwoAllAfterProgressLine", build("1234T5/S31524E")),
        accepted("ProgressLineInsideStageTwo", build("T12345/52S143E"))),
    caseName);

// Most rows change a valid signature in one respect. Those that join raw text to build() calls
// break inside a piece, which no signature can express: the first torn message reads "\n  ms\n
// msg #5g #2", message 5 landing inside message 2. "msg #44" begins with the bytes of a valid "msg
// #4", so a checker that compares only the beginning of a piece must still stumble over the second
// digit.
INSTANTIATE_TEST_SUITE_P(
    Rejected, FanoutCompleteRun,
    ::testing::Values(
        rejected("Empty", ""),
        rejected("StageOneMessageMissing", build("T1245/31524SE")),
        rejected("StageTwoMessageMissing", build("T12345/3152SE")),
        rejected("StartedThreadMissing", build("12345/31524SE")),
        rejected("LoneLineBreakMissing", build("T1234531524SE")),
        rejected("ProgressLineMissing", build("T12345/31524E")),
        rejected("BlankLineMissing", build("T12345/31524S")),
        rejected("StartedThreadDoubled", build("TT12345/31524SE")),
        rejected("StageOneMessageDoubled", build("T123345/31524SE")),
        rejected("StageTwoMessageDoubled", build("T12345/315244SE")),
        rejected("StageTwoMessageInsteadOfAnother", build("T12345/31554SE")),
        rejected("LoneLineBreakDoubled", build("T12345//31524SE")),
        rejected("ProgressLineDoubled", build("T12345/31524SSE")),
        rejected("BlankLineDoubled", build("T12345/31524SEE")),
        rejected("StageOneOutOfOrder", build("T13245/31524SE")),
        rejected("StageOneReversed", build("54321T/31524SE")),
        rejected("StageTwoMessageBeforeLoneLineBreak", build("T123453/1524SE")),
        rejected("StartedThreadAfterLoneLineBreak", build("12345/T31524SE")),
        // Orders that only a rare interleaving would show if a join, a
        // wait or the order of main's lines were wrong.
        rejected("WorkerMessageAfterLoneLineBreak", build("T1234/512345SE")),
        rejected("StageTwoMessageAmidStageOne", build("T1231245/345SE")),
        rejected("WholeStageTwoBeforeLoneLineBreak", build("T1234531524S/E")),
        rejected("StartedThreadAmidStageTwo", build("12345/315T24SE")),
        rejected("ProgressLineAfterBlankLine", build("T12345/31524ES")),
        rejected("ProgressLineInStageOne", build("T12S345/31524E")),
        rejected("BlankLineBeforeLastMessage", build("T12345/3152SE4")),
        rejected("BlankLineFirst", build("ET12345/31524S")),
        rejected("MessageTornAroundAnother", build("T12345/31") + "\n  ms" +
                                                 build("5") + "g #2" +
                                                 build("4SE")),
        rejected("MessageTornAfterItsLineBreak", build("T12345/31") + "\n" +
                                                     build("5") + "  msg #2" +
                                                     build("4SE")),
        rejected("ProgressLineTorn", build("T12345/315") +
                                         "\n  started one thread" + build("2") +
                                         " for each item" + build("4E")),
        rejected("MessageNumberZero", build("T12345/31524SE") + build("0")),
        rejected("MessageNumberSix",
                 build("T12345/3152") + "\n  msg #6" + build("4SE")),
        rejected("ExtraByteAtEnd", kValid + " "),
        rejected("ExtraLineBreakAtEnd", kValid + "\n"),
        rejected("ExtraByteInMessage",
                 build("T12345/3152") + "\n  msg #44" + build("SE")),
        rejected("CarriageReturnLineEnd", build("T12345/31524S") + "\r\n\r\n"),
        rejected("LastByteCut", kValid.substr(0, kValid.size() - 1))),
    caseName);

// A row for a run whose stage two stopped after `count` tasks had started.
struct StartFailureCase {
  // Part of the expectation, not just a label: the checker is given this count along with the
  // output.
  int startedTasks;
  Case row;
};

StartFailureCase withStartedTasks(int count, Case row) {
  return {count, std::move(row)};
}

void PrintTo(const StartFailureCase& row, std::ostream* out) {
  *out << row.row.name;
}

class FanoutRunAfterStartFailure
    : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(FanoutRunAfterStartFailure, FollowsTheOrderingRules) {
  const auto& [startedTasks, row] = GetParam();
  SCOPED_TRACE(escape(row.out));
  // The output alone does not explain a verdict here: "T12345/21" is accepted for two started
  // tasks and rejected for three.
  SCOPED_TRACE("started tasks: " + std::to_string(startedTasks));
  expectVerdict(row, checkOutputAfterStartFailure(row.out, startedTasks));
}

std::string startFailureCaseName(
    const ::testing::TestParamInfo<StartFailureCase>& info) {
  return info.param.row.name;
}

// An accepted output has a whole stage one, the lone line break, and then messages 1 to the count
// in any order, without 'S' or 'E'. With a count of 4, "4213" passes; with 1, a single "2" fails
// because the number is wrong. A count of 0 still needs the line break, and 5 is rejected even
// with all five messages present, since nothing failed to start.
INSTANTIATE_TEST_SUITE_P(
    Cases, FanoutRunAfterStartFailure,
    ::testing::Values(
        withStartedTasks(0, accepted("NoTaskStarted", build("1T2345/"))),
        withStartedTasks(2, accepted("TwoTasksStarted", build("T12345/21"))),
        withStartedTasks(4, accepted("FourTasksStarted", build("12345T/4213"))),
        withStartedTasks(3,
                         rejected("StartedMessageMissing", build("T12345/21"))),
        withStartedTasks(1, rejected("UnstartedMessage", build("T12345/2"))),
        withStartedTasks(2, rejected("MessageDoubled", build("T12345/11"))),
        withStartedTasks(1,
                         rejected("ProgressLinePresent", build("T12345/1S"))),
        withStartedTasks(1, rejected("BlankLinePresent", build("T12345/1E"))),
        withStartedTasks(1, rejected("StageOneIncomplete", build("T1234/1"))),
        withStartedTasks(0, rejected("LoneLineBreakMissing", build("T12345"))),
        withStartedTasks(0, rejected("Empty", "")),
        withStartedTasks(5, rejected("FiveTasksAreNoFailure",
                                     build("T12345/31524")))),
    startFailureCaseName);

// The orderings worked out from what orders the pieces must be exactly
// those the checker accepts: each of them is accepted as itself, and of the
// orders one swap of neighbouring pieces away from one of them, the checker
// accepts exactly those that are among them too.
TEST(FanoutValidOrderings, AreExactlyWhatTheCheckerAccepts) {
  const std::vector<std::string> valid = validOrderings();
  // "started thread" in any of 6 places among stage one's messages; stage
  // two's five messages and its progress line in any of 6! orders.
  ASSERT_EQ(valid.size(), 6U * 720U);
  // Equal sizes show that the list has no duplicates, without which the count above would not
  // prove that all orderings are there.
  const std::set<std::string> validSet(valid.begin(), valid.end());
  EXPECT_EQ(validSet.size(), valid.size());

  int acceptedSwaps = 0;
  int rejectedSwaps = 0;
  for (const std::string& signature : valid) {
    const Verdict verdict = checkOutput(build(signature));
    ASSERT_TRUE(verdict.ok()) << signature << ": " << *verdict.error;
    EXPECT_EQ(verdict.signature, signature);

    // For "T12345/31524SE", swapping the first pair gives "1T2345/31524SE", which is valid too,
    // while swapping the second gives "T21345/31524SE", which puts stage one out of order.
    for (std::size_t i = 0; i + 1 < signature.size(); ++i) {
      std::string swapped = signature;
      std::swap(swapped[i], swapped[i + 1]);
      if (swapped == signature) {
        continue;
      }
      const bool swapAccepted = checkOutput(build(swapped)).ok();
      EXPECT_EQ(swapAccepted, validSet.count(swapped) == 1)
          << signature << " -> " << swapped;
      // The conditional yields the counter itself, not a copy, so the increment reaches the chosen
      // one.
      ++(swapAccepted ? acceptedSwaps : rejectedSwaps);
    }
  }
  // Both kinds of neighbour occur, so neither half of the check is empty.
  EXPECT_GT(acceptedSwaps, 0);
  EXPECT_GT(rejectedSwaps, 0);
}

// Stage one's messages are pieces 0 to 4, 'T' is 5, '/' is 6, stage two's messages are 7 to 11,
// 'S' is 12 and 'E' is 13. A digit's meaning depends on its side of the '/': the first '3' gives
// 2, the second gives 9.
TEST(FanoutPiecesOf, TellsTheStagesApart) {
  // 1 T 2 3 4 5 / 3 1 S 5 2 4 E
  EXPECT_EQ(
      piecesOf("1T2345/31S524E"),
      (std::vector<std::size_t>{0, 5, 1, 2, 3, 4, 6, 9, 7, 12, 11, 8, 10, 13}));
  EXPECT_EQ(pieceNames().at(5), "started thread");
  EXPECT_EQ(pieceNames().at(9), "stage two: msg #3");
}

TEST(FanoutPiecesOf, NamesEveryPieceOnceInEveryValidOrdering) {
  for (const std::string& signature : validOrderings()) {
    // Once sorted, the numbers must equal their own positions, so a piece named twice or left out
    // shows up as a mismatch.
    std::vector<std::size_t> pieces = piecesOf(signature);
    std::sort(pieces.begin(), pieces.end());
    for (std::size_t piece = 0; piece < kPieceCount; ++piece) {
      ASSERT_EQ(pieces.at(piece), piece) << signature;
    }
  }
}

TEST(FanoutPiecesOf, RejectsCharactersThatAreNoPiece) {
  // Only 'X' is an unknown character. The other two strings misplace known ones: 'E' and 'S' stand
  // before the '/', where they name no piece.
  for (const char* signature : {"1T2345/31S524X", "1T2345E/31S524", "S/"}) {
    SCOPED_TRACE(signature);
    EXPECT_THROW(piecesOf(signature), std::invalid_argument);
  }
}

TEST(FanoutEscape, ShowsEveryByteOnOneLine) {
  // Line break, carriage return and tab get their short forms, quote and backslash a backslash,
  // and other unprintable bytes two hex digits. Where char is signed, \xff is negative, so this
  // also catches a sign extension that would print more digits.
  EXPECT_EQ(escape(std::string("a\n\"\\\r\t\x01\xff", 8)),
            "a\\n\\\"\\\\\\r\\t\\x01\\xff");
}

}  // namespace
}  // namespace idioms_testing::fanout
