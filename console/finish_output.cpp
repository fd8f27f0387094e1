/*
 * Judges a whole run by one last flush, as std::cout's state also keeps earlier write failures.
 */
#include "console/finish_output.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace idioms::console {

int finishOutput(std::string_view program) {
  // Keeps an errno left by earlier calls from being reported as the reason.
  errno = 0;
  std::cout.flush();
  if (std::cout) {
    return EXIT_SUCCESS;
  }
  const int error = errno;
  // Zero is possible when the failure came before this flush.
  const std::string reason =
      error != 0 ? std::generic_category().message(error) : "unknown error";
  std::cerr << program << ": write error: " << reason << '\n';
  return EXIT_FAILURE;
}

}  // namespace idioms::console
