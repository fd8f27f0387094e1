// The order of a simulation's queue of events.

#ifndef IDIOMS_TOOLS_EVENTS_HPP
#define IDIOMS_TOOLS_EVENTS_HPP

namespace idioms::tools {

// The comparison for a std::priority_queue of events that puts the earliest
// on top; of two at the same time, the one scheduled first (the lower
// `sequence`), so that a seed fixes the whole run. Event needs members
// `time` and `sequence`.
struct Later {
  template <typename Event>
  bool operator()(const Event& a, const Event& b) const {
    if (a.time != b.time) {
      return a.time > b.time;
    }
    return a.sequence > b.sequence;
  }
};

}  // namespace idioms::tools

#endif  // IDIOMS_TOOLS_EVENTS_HPP
