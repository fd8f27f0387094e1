/// @file
/// A budget of retries shared by many calls. Under sustained overload every
/// retry is more load on a server that is already behind: attempts time out
/// while they queue, their retries lengthen the queue, and the server stays
/// down after whatever overloaded it has passed. A budget that all the calls
/// of a client share refuses retries once too many attempts fail, so that the
/// client sends little more than its first attempts until the server answers
/// again.
///
/// @code
///   idioms::TokenBucketBudget budget;  // one for every call to one server
///   idioms::RetryOptions options;
///   options.budget = &budget;
/// @endcode
///
/// The options hold a plain pointer: the budget is the caller's, shared by
/// every call that names it, and must outlive each of them. Every member is
/// safe to call from any number of threads at once, and none of them waits
/// for anything but, in RatioBudget, another call's few additions.

#ifndef IDIOMS_RETRY_BUDGET_HPP
#define IDIOMS_RETRY_BUDGET_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// What a retry loop asks of a budget shared by many calls. Each `now` is the
/// time on the calling loop's clock. Safe from any thread; never blocks.
/// Implement it for a rule of your own.
class IDIOMS_RETRY_EXPORT RetryBudget {
 public:
  /// Makes the base of a budget; it holds nothing.
  RetryBudget() = default;
  /// Not copyable, not movable: calls hold the budget's address.
  /// @{
  RetryBudget(const RetryBudget&) = delete;
  RetryBudget& operator=(const RetryBudget&) = delete;
  RetryBudget(RetryBudget&&) = delete;
  RetryBudget& operator=(RetryBudget&&) = delete;
  /// @}
  /// Destroys the budget; no call that names it may still be running.
  virtual ~RetryBudget();

  /// A call's first attempt is about to start, tryRequest() having allowed
  /// it.
  virtual void recordRequest(std::chrono::nanoseconds now) noexcept = 0;

  /// An attempt succeeded.
  virtual void recordSuccess(std::chrono::nanoseconds now) noexcept = 0;
  /// An attempt failed with a failure judged transient; a permanent
  /// failure, or one after a cancel, is not recorded.
  virtual void recordFailure(std::chrono::nanoseconds now) noexcept = 0;

  /// A retry is about to be scheduled: returns whether it may go ahead, and
  /// takes what it costs when it may.
  virtual bool tryRetry(std::chrono::nanoseconds now) noexcept = 0;

  /// A call is about to make its first attempt: returns whether it may.
  /// A call refused here makes no attempt at all and ends with
  /// StopReason::throttled; one allowed is then told to recordRequest().
  /// Asked before the circuit breaker and the concurrency limiter. By
  /// default every call may, as the budgets that gate only retries need.
  /// Declared last, so that the other members keep their places in the
  /// table of virtual functions.
  virtual bool tryRequest(std::chrono::nanoseconds /*now*/) noexcept {
    return true;
  }
};

/// The token-bucket rule of the gRPC retry design (proposal A6, "retry
/// throttling"): a bucket of `maxTokens` tokens that starts full; each failed
/// attempt takes 1 token, each successful one gives back `tokenRatio`, never
/// beyond `maxTokens` nor below 0, and a retry may go ahead only while more
/// than half the tokens remain (tokens > maxTokens / 2). A retry itself costs
/// nothing more: the failure before it has paid. Requests and time play no
/// part.
///
/// The count is kept in thousandths of a token in one atomic integer, so that
/// any number of threads update it without a lock and the count is exact:
/// 10 successes at ratio 0.1 give back exactly one token.
class IDIOMS_RETRY_EXPORT TokenBucketBudget final : public RetryBudget {
 public:
  /// How the options are read:
  /// - maxTokens is rounded to the nearest thousandth; NaN, 0 and negative
  ///   values are read as 0, a bucket that refuses every retry; values above
  ///   10^12 (+infinity too) as 10^12.
  /// - tokenRatio is rounded to the nearest thousandth, as the published rule
  ///   does, except that a positive ratio never rounds to 0 (a ratio below
  ///   0.001 counts as 0.001); NaN and negative values are read as 0, so that
  ///   successes give nothing back; values above maxTokens (+infinity too) as
  ///   maxTokens.
  struct Options {
    double maxTokens = 100;   ///< the bucket's size, and its tokens at start
    double tokenRatio = 0.1;  ///< the tokens a success gives back
  };

  /// A full bucket of 100 tokens, with ratio 0.1.
  TokenBucketBudget();
  /// A full bucket with `options`, read as above.
  explicit TokenBucketBudget(Options options);
  /// Destroys the bucket; no call that names it may still be running.
  ~TokenBucketBudget() override;
  /// Not copyable, not movable: calls hold the budget's address.
  /// @{
  TokenBucketBudget(const TokenBucketBudget&) = delete;
  TokenBucketBudget& operator=(const TokenBucketBudget&) = delete;
  TokenBucketBudget(TokenBucketBudget&&) = delete;
  TokenBucketBudget& operator=(TokenBucketBudget&&) = delete;
  /// @}

  /// Does nothing: the rule counts attempts' outcomes, not requests.
  void recordRequest(std::chrono::nanoseconds now) noexcept override;
  /// Gives back tokenRatio tokens, up to maxTokens.
  void recordSuccess(std::chrono::nanoseconds now) noexcept override;
  /// Takes one token, down to 0.
  void recordFailure(std::chrono::nanoseconds now) noexcept override;
  /// Returns whether more than half of maxTokens remain; takes nothing.
  bool tryRetry(std::chrono::nanoseconds now) noexcept override;

  /// Returns the tokens in the bucket now, in [0, maxTokens()].
  [[nodiscard]] double tokens() const noexcept;
  /// Returns the option maxTokens as read.
  [[nodiscard]] double maxTokens() const noexcept;
  /// Returns the option tokenRatio as read.
  [[nodiscard]] double tokenRatio() const noexcept;

 private:
  std::int64_t max_;    // all in thousandths of a token
  std::int64_t ratio_;  // at most max_
  std::atomic<std::int64_t> tokens_;
};

/// The ratio rule: a retry may go ahead while the retries of the last
/// `window` stay within `retryRatio` times the first attempts of that window,
/// plus a floor of `minRetriesPerSecond` (× the window's length in seconds) so
/// that a client with few requests can still retry. Each first attempt
/// deposits retryRatio of a retry, each retry allowed withdraws one, and both
/// expire after the window; the floor is a reserve that never expires. With
/// the defaults: 20% of the requests of the last 10 s, plus 100 retries per
/// 10 s.
///
/// Time is the `now` passed in, on the calls' clock; a `now` earlier than one
/// already seen counts as that one, so that calls whose clocks were read a
/// moment apart on different threads share one window. The window is kept in
/// 10 slices of a tenth of it each, so a deposit expires between 0.9 and 1.0
/// window after it was made. Amounts are counted in millionths of a retry
/// with additions that saturate; a small mutex guards the slices and is held
/// only for a few additions.
class IDIOMS_RETRY_EXPORT RatioBudget final : public RetryBudget {
 public:
  /// How the options are read:
  /// - retryRatio: NaN and negative values as 0 (only the floor is left),
  ///   values above 1000 (+infinity too) as 1000.
  /// - minRetriesPerSecond: NaN and negative values as 0, values above 10^6
  ///   (+infinity too) as 10^6.
  /// - window: below 1 ms (0 and negative included) as 1 ms, above 10^6 s as
  ///   10^6 s.
  struct Options {
    double retryRatio = 0.2;  ///< the retries each first attempt deposits
    double minRetriesPerSecond = 10;  ///< the floor, in retries a second
    /// How long a deposit or a withdrawal counts.
    std::chrono::nanoseconds window = std::chrono::seconds(10);
  };

  /// 20% of the requests over 10 s, plus 10 retries per second.
  RatioBudget();
  /// A budget with `options`, read as above, and no deposit yet.
  explicit RatioBudget(Options options);
  /// Destroys the budget; no call that names it may still be running.
  ~RatioBudget() override;
  /// Not copyable, not movable: calls hold the budget's address.
  /// @{
  RatioBudget(const RatioBudget&) = delete;
  RatioBudget& operator=(const RatioBudget&) = delete;
  RatioBudget(RatioBudget&&) = delete;
  RatioBudget& operator=(RatioBudget&&) = delete;
  /// @}

  /// Deposits retryRatio of a retry, which expires after the window.
  void recordRequest(std::chrono::nanoseconds now) noexcept override;
  /// Does nothing: the rule counts requests and retries, not outcomes.
  void recordSuccess(std::chrono::nanoseconds now) noexcept override;
  /// Does nothing: the rule counts requests and retries, not outcomes.
  void recordFailure(std::chrono::nanoseconds now) noexcept override;
  /// Returns whether a whole retry is left at `now` (balance(now) >= 1), and
  /// then withdraws it.
  bool tryRetry(std::chrono::nanoseconds now) noexcept override;

  /// Returns the retries left at `now`: the floor plus the deposits less the
  /// withdrawals that have not expired by then. It may be fractional, and
  /// below the floor when more retries went ahead than deposits paid for.
  /// Changes nothing.
  [[nodiscard]] double balance(std::chrono::nanoseconds now) const noexcept;

 private:
  static constexpr std::size_t kSlices = 10;

  // Returns where in sums_ slice `slice` is kept.
  IDIOMS_RETRY_NO_EXPORT static std::size_t slotOf(std::int64_t slice) noexcept;
  // Returns the index of the slice that holds `now`, after the clamp to the
  // latest seen. The caller holds the mutex.
  IDIOMS_RETRY_NO_EXPORT std::int64_t sliceOf(
      std::chrono::nanoseconds now) const noexcept;
  // Moves the newest slice on to `slice`, emptying those that expire. The
  // caller holds the mutex.
  IDIOMS_RETRY_NO_EXPORT void advanceTo(std::int64_t slice) noexcept;
  // Returns the floor plus the slices still alive in `slice`. The caller
  // holds the mutex.
  IDIOMS_RETRY_NO_EXPORT std::int64_t balanceAt(
      std::int64_t slice) const noexcept;

  std::int64_t deposit_;     // per request, in millionths of a retry
  std::int64_t reserve_;     // the floor over one window, likewise
  std::int64_t sliceWidth_;  // in nanoseconds
  mutable std::mutex mutex_;
  bool started_ = false;     // whether latest_ holds a slice yet
  std::int64_t latest_ = 0;  // the index of the newest slice seen
  // The sums of the last kSlices slices; slice i is at i mod kSlices.
  std::array<std::int64_t, kSlices> sums_{};
};

/// Client-side throttling: a budget that refuses requests locally, first
/// attempts and retries alike, as soon as the dependency accepts fewer of
/// them than the client sends. Over the last `window` it counts the
/// requests it was asked about (refused ones included) and the accepts
/// (attempts that succeeded), and refuses each new request with
/// probability
///
///     max(0, (requests − k × accepts) / (requests + 1))
///
/// taken before the request itself is counted. While the dependency serves
/// everything, accepts keep up with requests and nothing is refused; as it
/// fails more, the client sheds the excess itself, at no cost to the
/// dependency, yet keeps sending enough for accepts to rise again as soon as
/// it recovers. k = 2 lets through about twice what is accepted; a lower k
/// sheds more sooner. Failures play no part beyond the accepts they are
/// not (the machines tell a budget nothing of a permanent failure: it
/// counts as neither).
///
/// Its draws come from a seed, so that a run given one is repeated exactly;
/// with none, one is drawn at construction from the generator that seeds
/// runs given none. Each draw takes the next number of one splitmix64
/// sequence, through an atomic counter: threads sharing the budget take
/// distinct numbers without a lock, and one thread alone takes them in
/// order. Time is the `now` passed in; a `now` earlier than one already
/// seen counts as that one. The window is kept in 12 buckets of a twelfth
/// of it each, so a request or an accept stops counting between 11/12 and
/// one whole window after it was counted. A small mutex guards the buckets
/// and is held for a few additions.
class IDIOMS_RETRY_EXPORT ThrottlingBudget final : public RetryBudget {
 public:
  /// How the options are read:
  /// - k: NaN and values below 1 as 1 (below 1 the budget would refuse
  ///   requests to a dependency that accepts every one), above 10^6
  ///   (+infinity too) as 10^6.
  /// - window: below 1 ms (0 and negative included) as 1 ms, above 10^6 s
  ///   as 10^6 s.
  struct Options {
    /// How many requests each accept lets through.
    double k = 2.0;
    /// How long a request or an accept counts.
    std::chrono::nanoseconds window = std::chrono::minutes(2);
    /// The seed of the draws; with none, one is drawn at construction.
    std::optional<std::uint64_t> seed;
  };

  /// k = 2 over two minutes, with a seed drawn at construction.
  ThrottlingBudget();
  /// A budget with `options`, read as above, that has counted nothing.
  /// Throws what std::random_device throws when no seed is given and it
  /// has no entropy.
  explicit ThrottlingBudget(Options options);
  /// Destroys the budget; no call that names it may still be running.
  ~ThrottlingBudget() override;
  /// Not copyable, not movable: calls hold the budget's address.
  /// @{
  ThrottlingBudget(const ThrottlingBudget&) = delete;
  ThrottlingBudget& operator=(const ThrottlingBudget&) = delete;
  ThrottlingBudget(ThrottlingBudget&&) = delete;
  ThrottlingBudget& operator=(ThrottlingBudget&&) = delete;
  /// @}

  /// Counts a request at `now`, and returns false with the probability
  /// above, as it was before this request.
  bool tryRequest(std::chrono::nanoseconds now) noexcept override;
  /// Does nothing: tryRequest() counted the request.
  void recordRequest(std::chrono::nanoseconds now) noexcept override;
  /// Counts an accept at `now`.
  void recordSuccess(std::chrono::nanoseconds now) noexcept override;
  /// Does nothing: a failure is a request that was not accepted.
  void recordFailure(std::chrono::nanoseconds now) noexcept override;
  /// As tryRequest(): a retry is one more request.
  bool tryRetry(std::chrono::nanoseconds now) noexcept override;

  /// Returns the probability that a request at `now` is refused, from the
  /// counts of the window then. Changes nothing.
  [[nodiscard]] double refusalProbability(
      std::chrono::nanoseconds now) const noexcept;
  /// Returns the option k as read.
  [[nodiscard]] double k() const noexcept { return k_; }

 private:
  static constexpr std::size_t kBuckets = 12;

  struct Bucket {
    std::uint64_t requests = 0;
    std::uint64_t accepts = 0;
  };

  // Returns the index of the bucket that holds `now`, after the clamp to
  // the latest seen. The caller holds the mutex.
  IDIOMS_RETRY_NO_EXPORT std::int64_t bucketOf(
      std::chrono::nanoseconds now) const noexcept;
  // Moves the newest bucket on to `bucket`, emptying those that expire.
  // The caller holds the mutex.
  IDIOMS_RETRY_NO_EXPORT void advanceTo(std::int64_t bucket) noexcept;
  // Returns the sums of the buckets still alive at `bucket`. The caller
  // holds the mutex.
  IDIOMS_RETRY_NO_EXPORT Bucket totalAt(std::int64_t bucket) const noexcept;

  double k_;
  std::int64_t bucketWidth_;  // in nanoseconds
  std::uint64_t seed_;
  std::atomic<std::uint64_t> draws_{0};
  mutable std::mutex mutex_;
  bool started_ = false;     // whether latest_ holds a bucket yet
  std::int64_t latest_ = 0;  // the index of the newest bucket seen
  // Bucket i is at i mod kBuckets.
  std::array<Bucket, kBuckets> buckets_{};
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_BUDGET_HPP
