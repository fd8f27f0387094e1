// The handlers of an asyncHedge operation: counted references to it that
// run its steps on its strand, and the way cancels reach it from other
// threads and from the handler's slot. Internal to
// <idioms/retry/asio_hedge.hpp>.

#ifndef IDIOMS_RETRY_DETAIL_HEDGE_HANDLERS_HPP
#define IDIOMS_RETRY_DETAIL_HEDGE_HANDLERS_HPP

#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/hedge_machine.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// The completion signature of asyncHedge<T>.
template <class T>
struct AsyncHedgeSignature {
  using type = void(std::error_code, std::optional<T>, HedgeReport);
};
template <>
struct AsyncHedgeSignature<void> {
  using type = void(std::error_code, HedgeReport);
};

// How a cancel from another thread, or from the handler's slot, finds the
// operation: posted to its strand with this, which the operation empties
// as it goes. Both the posted step and the operation touch `operation`
// only on the strand.
template <class Operation>
struct HedgeBridge : std::enable_shared_from_this<HedgeBridge<Operation>> {
  Operation* operation = nullptr;
  std::optional<CancelCallback> callback;
};

template <class Operation>
struct HedgeCancelStep {
  std::shared_ptr<HedgeBridge<Operation>> bridge;
  void operator()() const {
    if (bridge->operation != nullptr) {
      bridge->operation->cancelled();
    }
  }
};

// The handler's cancellation slot: terminal, partial and total cancels all
// cancel the whole call, on the strand.
template <class Operation>
struct HedgeSlotCancel {
  std::shared_ptr<HedgeBridge<Operation>> bridge;
  typename Operation::Strand strand;
  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) {
      asio::post(strand, HedgeCancelStep<Operation>{bridge});
    }
  }
};

// A counted reference to the operation, which its last one frees. Every
// handler the operation hands out is one, with the strand as its executor
// and the completion handler's allocator, so that every step runs on the
// strand. Counted without atomics: references are made, run and dropped on
// the strand (or when the io_context is destroyed, by one thread).
template <class Operation>
class HedgeRef {
 public:
  using executor_type = typename Operation::Strand;
  using allocator_type = typename Operation::HandlerAllocator;

  explicit HedgeRef(Operation& operation) noexcept : operation_(&operation) {
    ++operation.references_;
  }
  // The moved-from reference still names the operation, without holding
  // it: Asio may ask a handler it has moved from for its executor and
  // allocator while the moved-to one is alive.
  HedgeRef(HedgeRef&& other) noexcept
      : operation_(other.operation_),
        owns_(std::exchange(other.owns_, false)) {}
  HedgeRef(const HedgeRef&) = delete;
  HedgeRef& operator=(const HedgeRef&) = delete;
  HedgeRef& operator=(HedgeRef&&) = delete;
  ~HedgeRef() { reset(); }

  [[nodiscard]] executor_type get_executor() const noexcept {
    return operation_->strand_;
  }
  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return operation_->allocator_;
  }
  void reset() noexcept {
    if (std::exchange(owns_, false) && --operation_->references_ == 0) {
      Operation::free(operation_);
    }
  }

 protected:
  [[nodiscard]] Operation& operation() const noexcept { return *operation_; }

 private:
  Operation* operation_;
  bool owns_ = true;
};

// The start, an attempt's end, or the timer.
template <class Operation>
struct HedgeStep : HedgeRef<Operation> {
  enum class What : std::uint8_t { start, attempt, timer };
  HedgeStep(Operation& operation, What step, std::uint32_t n = 0) noexcept
      : HedgeRef<Operation>(operation), what(step), attempt(n) {}

  void operator()() { this->operation().begin(*this); }
  void operator()(const std::error_code& code) {
    if (what == What::timer) {
      this->operation().timerEnded(*this, code);
    } else {
      this->operation().attemptEnded(*this, attempt, code);
    }
  }
  template <class V>
  void operator()(const std::error_code& code, V&& value) {
    this->operation().attemptEnded(*this, attempt, code,
                                   std::forward<V>(value));
  }

  What what;
  std::uint32_t attempt;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_HEDGE_HANDLERS_HPP
