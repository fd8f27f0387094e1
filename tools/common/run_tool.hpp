// The frame of a tool's main: its arguments, its refusal of a command line,
// its --help and the exit status that says whether its output arrived.

#ifndef IDIOMS_TOOLS_RUN_TOOL_HPP
#define IDIOMS_TOOLS_RUN_TOOL_HPP

#include <functional>
#include <string_view>
#include <vector>

namespace idioms::tools {

// The exit status of a refused command line.
inline constexpr int kUsageStatus = 2;

// Returns the program's arguments, argv[1] on. argv[0], the program's name,
// may be missing altogether (argc 0).
std::vector<std::string_view> programArguments(int argc, char* argv[]);

// Writes "NAME: REASON; USAGE" and a line break to standard error and
// returns kUsageStatus.
int refuseCommandLine(std::string_view name, std::string_view reason,
                      std::string_view usage);

// Runs a simulation tool: calls `parse` with the program's arguments, which
// returns whether --help was given, and then either writes `usage` to
// standard output or calls `run`. A std::invalid_argument from `parse` is a
// refused command line (refuseCommandLine); any std::exception from `run`
// (out of memory, for a run too large) is reported as "NAME: cannot run the
// simulation: WHAT", after what was written is flushed, with exit status 1.
// Otherwise returns idioms::console::finishOutput(name).
int runTool(
    std::string_view name, std::string_view usage, int argc, char* argv[],
    const std::function<bool(const std::vector<std::string_view>&)>& parse,
    const std::function<void()>& run);

// As above, for a tool whose `parse` returns its options, with a member
// `help`; `run` is called with them.
template <typename Options, typename Run>
int runTool(std::string_view name, std::string_view usage, int argc,
            char* argv[],
            Options (*parse)(const std::vector<std::string_view>&),
            const Run& run) {
  Options options;
  return runTool(
      name, usage, argc, argv,
      [&options, parse](const std::vector<std::string_view>& arguments) {
        options = parse(arguments);
        return options.help;
      },
      [&options, &run] { run(options); });
}

}  // namespace idioms::tools

#endif  // IDIOMS_TOOLS_RUN_TOOL_HPP
