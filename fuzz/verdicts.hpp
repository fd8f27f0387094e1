// What a fuzzed attempt fails with, and how the fuzz targets' classifiers
// judge it: the targets know each failure's verdict before the machine
// does, so that they can tell whether the machine followed it.

#ifndef IDIOMS_FUZZ_VERDICTS_HPP
#define IDIOMS_FUZZ_VERDICTS_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <idioms/retry/decision.hpp>
#include <stdexcept>
#include <system_error>

#include "byte_reader.hpp"

namespace fuzzing {

// A verdict the target can read back, unlike RetryDecision's.
struct Verdict {
  enum class Kind : std::uint8_t { stop, retry, retryAfter };
  Kind kind = Kind::retry;
  std::int64_t hint = 0;  // ns, for retryAfter

  [[nodiscard]] idioms::RetryDecision decision() const {
    switch (kind) {
      case Kind::stop:
        return idioms::RetryDecision::stop();
      case Kind::retryAfter:
        return idioms::RetryDecision::retryAfter(
            std::chrono::nanoseconds(hint));
      case Kind::retry:
        break;
    }
    return idioms::RetryDecision::retry();
  }
};

inline Verdict readVerdict(ByteReader& bytes) {
  Verdict verdict;
  verdict.kind = static_cast<Verdict::Kind>(bytes.byte() % 3U);
  if (verdict.kind == Verdict::Kind::retryAfter) {
    verdict.hint = bytes.duration();
  }
  return verdict;
}

// The classifiers' rule for codes: it depends on the value alone, so that
// the target knows the verdict of every code it sends.
inline Verdict verdictOfCode(int value) {
  switch (value % 3) {
    case 0:
      return {Verdict::Kind::stop, 0};
    case 1:
      return {Verdict::Kind::retry, 0};
    default:
      return {Verdict::Kind::retryAfter,
              static_cast<std::int64_t>(value) * 1000};
  }
}

inline idioms::RetryDecision classifyCode(const std::error_code& code) {
  return verdictOfCode(code.value()).decision();
}

// The exceptions an attempt may throw: one of each verdict, and one that is
// no std::exception at all.
struct TransientFault : std::runtime_error {
  TransientFault() : std::runtime_error("transient") {}
};
struct HintedFault : std::runtime_error {
  explicit HintedFault(std::int64_t wait)
      : std::runtime_error("hinted"), hint(wait) {}
  std::int64_t hint;
};
struct PermanentFault : std::runtime_error {
  PermanentFault() : std::runtime_error("permanent") {}
};

// A failure by exception as the target decodes it: `error` is null for the
// misfit of a null exception.
struct ThrownFailure {
  std::exception_ptr error;
  Verdict verdict;
};

inline ThrownFailure readThrown(ByteReader& bytes) {
  switch (bytes.byte() % 5U) {
    case 0:
      return {nullptr, {}};
    case 1:
      return {std::make_exception_ptr(TransientFault()),
              {Verdict::Kind::retry, 0}};
    case 2: {
      const std::int64_t hint = bytes.duration();
      return {std::make_exception_ptr(HintedFault(hint)),
              {Verdict::Kind::retryAfter, hint}};
    }
    case 3:
      return {std::make_exception_ptr(PermanentFault()),
              {Verdict::Kind::stop, 0}};
    default:
      return {std::make_exception_ptr(7), {Verdict::Kind::stop, 0}};
  }
}

inline idioms::RetryDecision classifyException(
    const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransientFault&) {
    return idioms::RetryDecision::retry();
  } catch (const HintedFault& fault) {
    return idioms::RetryDecision::retryAfter(
        std::chrono::nanoseconds(fault.hint));
  } catch (...) {
    return idioms::RetryDecision::stop();
  }
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_VERDICTS_HPP
