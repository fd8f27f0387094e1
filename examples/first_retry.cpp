// The first retry of the README and the getting-started page: a read that has
// no answer twice, retried with the default policy (three attempts, with
// jittered waits of up to 100 ms, then up to 200 ms, between them). It exits
// with status 0 only when the third attempt brought the setting.

#include <optional>
#include <string>

namespace {

// Empty twice, then the setting.
std::optional<std::string> readSetting() {
  static int calls = 0;
  return ++calls < 3 ? std::nullopt : std::optional<std::string>("on");
}

}  // namespace

// [snippet first-retry]
#include <idioms/retry.hpp>
#include <iostream>

int main() {
  // readSetting() returns std::optional<std::string>, empty when it failed.
  const auto result = idioms::retry(readSetting);
  if (!result.succeeded()) {
    std::cerr << "gave up: " << idioms::toString(result.report.reason) << '\n';
    return 1;
  }
  std::cout << "setting: " << *result.value << " after "
            << result.report.attempts << " attempts\n";
}
// [end snippet]
