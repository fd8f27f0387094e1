// The end of a console program's run: whether what it wrote arrived.

#ifndef IDIOMS_CONSOLE_FINISH_OUTPUT_HPP
#define IDIOMS_CONSOLE_FINISH_OUTPUT_HPP

#include <string_view>

namespace idioms::console {

// Flushes standard output and returns the exit status for a run that
// otherwise went well: 0 when everything written arrived, 1 (with
// "PROGRAM: write error: REASON" on standard error) when a write failed, so
// that output lost on a full disk or a closed stream is never reported as
// success.
int finishOutput(std::string_view program);

}  // namespace idioms::console

#endif  // IDIOMS_CONSOLE_FINISH_OUTPUT_HPP
