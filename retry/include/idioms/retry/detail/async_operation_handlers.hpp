// The handlers an asynchronous operation (asyncRetry's, asyncHedge's) gives
// to what it starts: each attempt, the timer, and the steps it posts to
// itself (its first, a cancel). Each holds one counted reference to the
// operation; the operation is destroyed when the last of them goes.
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_HANDLERS_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_HANDLERS_HPP

#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

namespace idioms {
inline namespace v3 {
namespace detail {

// The number of references to an operation that its handlers and steps
// hold; the operation goes with the last. Atomic, as a cancel from another
// thread takes one.
class ReferenceCount {
 public:
  void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Takes one unless none is left (the operation is on its way out).
  bool addUnlessNone() noexcept {
    std::uint32_t count = count_.load(std::memory_order_relaxed);
    do {
      if (count == 0) {
        return false;
      }
    } while (!count_.compare_exchange_weak(count, count + 1,
                                           std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
  }
  // Gives one back; true for the last.
  bool drop() noexcept {
    return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

 private:
  std::atomic<std::uint32_t> count_{1};
};

// One counted reference to an operation. Moving it moves the count; the
// destructor gives it back, which frees the operation with the last one
// without completing it (the way out when the io_context destroys the
// handlers it still holds, or when an exception unwinds a step). A
// reference that was moved from or taken still points to the operation,
// without holding it: Asio may ask a moved-from handler for its executor
// and allocator while the handler it was moved into holds the operation.
template <class Operation>
class OperationRef {
 public:
  // Takes over a count that `operation` already holds for it.
  explicit OperationRef(Operation* operation) noexcept
      : operation_(operation) {}
  OperationRef(OperationRef&& other) noexcept
      : operation_(other.operation_),
        owns_(std::exchange(other.owns_, false)) {}
  OperationRef(const OperationRef&) = delete;
  OperationRef& operator=(const OperationRef&) = delete;
  OperationRef& operator=(OperationRef&&) = delete;
  ~OperationRef() {
    if (owns_) {
      Operation::release(operation_);
    }
  }

  [[nodiscard]] Operation* get() const noexcept { return operation_; }
  [[nodiscard]] bool owns() const noexcept { return owns_; }
  // Gives the count up to the caller.
  Operation* take() noexcept {
    owns_ = false;
    return operation_;
  }
  // Holds the count again, after what it was moved into gave it back
  // without releasing it.
  void reown() noexcept { owns_ = true; }

 private:
  Operation* operation_;
  bool owns_ = true;
};

// What every handler of an operation is associated with: the completion
// handler's allocator, so that the memory of the inner operations comes from
// where the state's does, and, with `WithExecutor`, the operation's step
// executor, for the operations that complete the handler through its
// executor. The steps the operation posts to that executor itself have no
// executor of their own, which spares Asio wrapping them to count work on
// it a second time.
template <class Operation, bool WithExecutor>
class OperationHandler {
 public:
  using allocator_type = typename Operation::HandlerAllocator;

  explicit OperationHandler(OperationRef<Operation> ref) noexcept
      : ref_(std::move(ref)) {}

  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return ref_.get()->handlerAllocator();
  }

 protected:
  // The reference, for the derived handler to hand to its operation.
  OperationRef<Operation>&& takeRef() noexcept { return std::move(ref_); }
  OperationRef<Operation>& ref() noexcept { return ref_; }
  [[nodiscard]] Operation* operation() const noexcept { return ref_.get(); }

 private:
  OperationRef<Operation> ref_;
};

template <class Operation>
class OperationHandler<Operation, true>
    : public OperationHandler<Operation, false> {
 public:
  using executor_type = typename Operation::StepExecutor;
  using OperationHandler<Operation, false>::OperationHandler;

  [[nodiscard]] executor_type get_executor() const noexcept {
    return this->operation()->stepExecutor();
  }
};

// A step carried onto the operation's step executor from wherever it
// arrived, with the handler's allocator.
template <class Allocator, class Step>
class CarriedStep {
 public:
  using allocator_type = Allocator;

  CarriedStep(const Allocator& allocator, Step&& step)
      : allocator_(allocator), step_(std::move(step)) {}

  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return allocator_;
  }
  void operator()() { step_(); }

 private:
  Allocator allocator_;
  Step step_;
};

// The handler of attempt number `attempt`: called once with
// (std::error_code), or with (std::error_code, value) for the operations
// that take a value type. It carries the attempt's own slot, which the
// operation emits on to stop that attempt, and names the step executor, so
// that an Asio operation completes it there.
template <class Operation>
class AttemptHandler : public OperationHandler<Operation, true> {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  AttemptHandler(OperationRef<Operation> ref, std::uint32_t attempt) noexcept
      : OperationHandler<Operation, true>(std::move(ref)), attempt_(attempt) {}

  [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
    return this->operation()->attemptSlot(attempt_);
  }

  void operator()(std::error_code code) {
    Operation::attemptEnded(this->takeRef(), attempt_, code,
                            typename Operation::NoValue{});
  }
  template <class V>
  void operator()(std::error_code code, V&& value) {
    static_assert(!std::is_same_v<typename Operation::Value, void>,
                  "the attempt's handler was given a value: name its type "
                  "as asyncRetry<T> or asyncHedge<T>");
    Operation::attemptEnded(this->takeRef(), attempt_, code,
                            std::forward<V>(value));
  }

 private:
  std::uint32_t attempt_;
};

// The handler of the operation's timer, with a tag the operation gave it
// (what the wait was for). It names no executor: the timer's own is the
// step executor, which it runs on already, and naming it again would have
// Asio count work and dispatch through it on every completion.
template <class Operation>
class TimerHandler : public OperationHandler<Operation, false> {
 public:
  TimerHandler(OperationRef<Operation> ref, std::uint32_t tag) noexcept
      : OperationHandler<Operation, false>(std::move(ref)), tag_(tag) {}
  TimerHandler(TimerHandler&&) noexcept = default;
  TimerHandler(const TimerHandler&) = delete;
  TimerHandler& operator=(const TimerHandler&) = delete;
  TimerHandler& operator=(TimerHandler&&) = delete;
  // A handler that async_wait drops as it throws holds the count of the
  // step that armed it, which the step takes back: it must not give it up.
  ~TimerHandler() {
    if (this->ref().owns() && this->operation()->timerArming()) {
      this->ref().take();
    }
  }

  void operator()(std::error_code code) {
    Operation::timerEnded(this->takeRef(), code, tag_);
  }

 private:
  std::uint32_t tag_;
};

// A step posted to the operation's executor: its first, a cancel that
// arrived from its slot or its cancel token, or the completion of a run
// that ended before the initiating call let go of it.
template <class Operation>
class PostedStep : public OperationHandler<Operation, false> {
 public:
  enum class Kind : std::uint8_t { start, cancel, finish };
  PostedStep(OperationRef<Operation> ref, Kind kind) noexcept
      : OperationHandler<Operation, false>(std::move(ref)), kind_(kind) {}

  void operator()() {
    switch (kind_) {
      case Kind::start:
        Operation::begin(this->takeRef());
        return;
      case Kind::cancel:
        Operation::cancelArrived(this->takeRef());
        return;
      case Kind::finish:
        Operation::finishLate(this->takeRef());
        return;
    }
  }

 private:
  Kind kind_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_HANDLERS_HPP
