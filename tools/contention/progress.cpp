#include "tools/contention/progress.hpp"

#include <ostream>
#include <string>
#include <utility>

namespace idioms::contention {

Progress::Progress(std::ostream& out, Clock::duration quiet,
                   std::function<Clock::time_point()> now)
    : out_(out), now_(std::move(now)), showFrom_(now_() + quiet) {}

void Progress::rowDone(std::size_t done, std::size_t total) {
  if (now_() < showFrom_) {
    return;
  }
  const std::string line = "contention: " + std::to_string(done) + " of " +
                           std::to_string(total) + " rows";
  // The carriage return goes back to the line's start; the line only grows,
  // so it always covers what was there.
  out_ << '\r' << line << std::flush;
  shownWidth_ = line.size();
}

void Progress::finish() {
  if (shownWidth_ > 0) {
    out_ << '\r' << std::string(shownWidth_, ' ') << '\r' << std::flush;
    shownWidth_ = 0;
  }
}

}  // namespace idioms::contention
