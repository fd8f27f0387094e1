// The tools' shared support: the options the reader yields and the reasons
// it refuses with, the number parsers at their limits, and the exit status
// and messages of runTool on each of its paths.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/cout_capture.hpp"
#include "testing/describe.hpp"
#include "testing/expect_throw.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/run_tool.hpp"

namespace {

using idioms::tools::Option;
using idioms::tools::OptionReader;
using idioms_testing::shownArguments;

// A command line and what the reader must make of it: the options in order,
// then, when the line is refused, the reason.
struct ReadCase {
  std::vector<std::string_view> arguments;
  std::vector<std::pair<std::string_view, std::string_view>> options;
  std::string refusal;  // empty when the whole line is read
};

TEST(ToolsOptionReader, YieldsEachOptionOrSaysWhatIsWrong) {
  const ReadCase cases[] = {
      {{}, {}, ""},
      {{"--a", "1", "--b=2", "--help", "--a="},
       {{"--a", "1"}, {"--b", "2"}, {"--help", ""}, {"--a", ""}},
       ""},
      // The argument after a name is its value, whatever it looks like.
      {{"--a", "--help", "--b", "x=y"},
       {{"--a", "--help"}, {"--b", "x=y"}},
       ""},
      {{"--b=1=2"}, {{"--b", "1=2"}}, ""},
      {{"--a", "1", "x"}, {{"--a", "1"}}, "unexpected argument 'x'"},
      {{"-a"}, {}, "unexpected argument '-a'"},
      {{""}, {}, "unexpected argument ''"},
      {{"--help=1"}, {}, "--help takes no value"},
      {{"--help="}, {}, "--help takes no value"},
      {{"--c"}, {}, "unknown option --c"},
      {{"--c=1"}, {}, "unknown option --c"},
      {{"--"}, {}, "unknown option --"},
      {{"--help", "--a"}, {{"--help", ""}}, "missing value for --a"},
  };
  for (const ReadCase& line : cases) {
    SCOPED_TRACE(shownArguments(line.arguments));
    OptionReader reader(line.arguments, {"--a", "--b"});
    for (const auto& [name, value] : line.options) {
      const std::optional<Option> option = reader.next();
      ASSERT_TRUE(option.has_value());
      EXPECT_EQ(option->name, name);
      EXPECT_EQ(option->value, value);
    }
    if (line.refusal.empty()) {
      EXPECT_FALSE(reader.next().has_value());
    } else {
      IDIOMS_EXPECT_THROW_MSG(reader.next(), std::invalid_argument,
                              line.refusal);
    }
  }
}

TEST(ToolsNumbers, ReadWholeTextsInRange) {
  EXPECT_EQ(idioms::tools::readInteger<std::uint8_t>("255"), 255U);
  EXPECT_EQ(idioms::tools::readInteger<std::uint8_t>("007"), 7U);
  EXPECT_EQ(idioms::tools::readInteger<int>("-12"), -12);
  for (const std::string_view text :
       {"", "256", "-1", "+1", " 1", "1 ", "1x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(idioms::tools::readInteger<std::uint8_t>(text).has_value());
  }
  EXPECT_EQ(idioms::tools::parseInteger<std::uint64_t>("--seed",
                                                       "18446744073709551615"),
            18446744073709551615U);
  IDIOMS_EXPECT_THROW_MSG(idioms::tools::parseInteger<std::uint64_t>(
                              "--seed", "18446744073709551616"),
                          std::invalid_argument,
                          "bad value for --seed: '18446744073709551616'");

  EXPECT_EQ(idioms::tools::parseDecimal("--x", "1e-3"), 1e-3);
  EXPECT_EQ(idioms::tools::parseDecimal("--x", "-2.5"), -2.5);
  for (const std::string_view text :
       {"", "inf", "nan", "-inf", "1e400", " 1", "1,5", "0x10"}) {
    SCOPED_TRACE(text);
    IDIOMS_EXPECT_THROW_MSG(idioms::tools::parseDecimal("--x", text),
                            std::invalid_argument,
                            "bad value for --x: '" + std::string(text) + "'");
  }
}

// Points std::cerr at a string while it lives.
class CerrCapture {
 public:
  CerrCapture() = default;
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  CerrCapture(CerrCapture&&) = delete;
  CerrCapture& operator=(CerrCapture&&) = delete;
  ~CerrCapture() { std::cerr.rdbuf(saved_); }

  [[nodiscard]] std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_ = std::cerr.rdbuf(captured_.rdbuf());
};

// A buffer that takes what is written and fails to flush it, as a full disk
// does.
class FullDiskBuffer : public std::stringbuf {
 protected:
  int sync() override {
    errno = ENOSPC;
    return -1;
  }
};

struct ToolOptions {
  std::vector<std::string_view> arguments;
  bool help = false;
};

constexpr std::string_view kUsage = "usage: tool [--help]";

// Parses as a tool would: --help for help, "--refuse" refused.
ToolOptions parseToolOptions(const std::vector<std::string_view>& arguments) {
  ToolOptions options{arguments};
  for (const std::string_view argument : arguments) {
    if (argument == "--refuse") {
      throw std::invalid_argument("refused");
    }
    options.help = options.help || argument == "--help";
  }
  return options;
}

// What runTool returned and wrote, and the arguments `run` saw (copied:
// they view the argv of one call).
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  std::optional<std::vector<std::string>> ranWith;
};

// Calls runTool with `argv` (the program's name first) and the test's
// parser, capturing what it writes; `outBuffer`, when given, takes standard
// output instead.
template <typename Run>
ToolRun runTestTool(const std::vector<const char*>& argv, const Run& run,
                    std::streambuf* outBuffer = nullptr) {
  std::vector<std::string> storage(argv.begin(), argv.end());
  std::vector<char*> pointers;
  pointers.reserve(storage.size() + 1);
  for (std::string& argument : storage) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  ToolRun result;
  std::ostringstream out;
  const idioms_testing::CoutRedirect redirect(
      outBuffer != nullptr ? outBuffer : out.rdbuf());
  const CerrCapture err;
  result.status = idioms::tools::runTool(
      "tool", kUsage, static_cast<int>(storage.size()), pointers.data(),
      parseToolOptions, [&](const ToolOptions& options) {
        result.ranWith.emplace(options.arguments.begin(),
                               options.arguments.end());
        run();
      });
  result.out = out.str();
  result.err = err.text();
  return result;
}

TEST(ToolsRunTool, ParsesRunsAndReportsAsEachCaseAsks) {
  const auto writeRows = [] { std::cout << "rows\n"; };
  const auto failHalfway = [] {
    std::cout << "half\n";
    throw std::runtime_error("out of room");
  };

  ToolRun run = runTestTool({"tool", "--x", "1"}, writeRows);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "rows\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.ranWith, (std::vector<std::string>{"--x", "1"}));

  // No argv[0] at all: no arguments.
  run = runTestTool({}, writeRows);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.ranWith, std::vector<std::string>{});

  run = runTestTool({"tool", "--help"}, writeRows);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "usage: tool [--help]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.ranWith.has_value());

  run = runTestTool({"tool", "--refuse"}, writeRows);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tool: refused; usage: tool [--help]\n");
  EXPECT_FALSE(run.ranWith.has_value());

  // What was written before the failure is kept.
  run = runTestTool({"tool"}, failHalfway);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "half\n");
  EXPECT_EQ(run.err, "tool: cannot run the simulation: out of room\n");
}

TEST(ToolsRunTool, FailsWhenTheOutputCannotBeWritten) {
  FullDiskBuffer full;
  ToolRun run = runTestTool(
      {"tool"}, [] { std::cout << "rows\n"; }, &full);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tool: write error: No space left on device\n");

  run = runTestTool(
      {"tool", "--help"}, [] {}, &full);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tool: write error: No space left on device\n");

  // A failed run that also failed to write reports both.
  run = runTestTool(
      {"tool"}, [] { throw std::runtime_error("out of room"); }, &full);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tool: write error: No space left on device\n"
            "tool: cannot run the simulation: out of room\n");
}

}  // namespace
