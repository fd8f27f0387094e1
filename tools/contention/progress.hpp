// Shows how far a long run of contention has got, on one line of a terminal.

#ifndef IDIOMS_CONTENTION_PROGRESS_HPP
#define IDIOMS_CONTENTION_PROGRESS_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>

namespace idioms::contention {

// Writes "contention: DONE of TOTAL rows" to `out` as rows are done,
// rewriting the same line, but only once the run has taken `quiet` since the
// Progress was made, so that a short run shows nothing. Meant for standard
// error when it is a terminal; it never writes a line break.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` tells the time; it is called once here and once for each row.
  Progress(std::ostream& out, Clock::duration quiet,
           std::function<Clock::time_point()> now = Clock::now);

  // Reports that `done` of `total` rows are done.
  void rowDone(std::size_t done, std::size_t total);

  // Blanks the line again, when one was written.
  void finish();

 private:
  std::ostream& out_;
  std::function<Clock::time_point()> now_;
  Clock::time_point showFrom_;
  std::size_t shownWidth_ = 0;  // the length of the line on the terminal
};

}  // namespace idioms::contention

#endif  // IDIOMS_CONTENTION_PROGRESS_HPP
