// How a cancel from outside reaches an asynchronous operation: through the
// completion handler's cancellation slot, and through the options' cancel
// token. Both hand it to postCancel(), which posts it to the operation's
// step executor.
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CANCELS_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CANCELS_HPP

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <memory>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_handler_memory.hpp"
#include "idioms/retry/detail/async_operation_handlers.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// Called by the slot's handler and the cancel token's callback, on any
// thread: takes a reference unless the operation is already on its way
// out, and posts the cancel to the step executor.
template <class Operation>
void postCancel(Operation* operation) noexcept {
  if (!operation->references().addUnlessNone()) {
    return;  // being destroyed: the cancel comes too late
  }
  try {
    asio::post(operation->stepExecutor(),
               PostedStep<Operation>(OperationRef<Operation>(operation),
                                     PostedStep<Operation>::Kind::cancel));
  } catch (...) {
    // Out of memory: the cancel is lost; its reference went back.
  }
}

// What the completion handler's cancellation slot holds while the operation
// runs: it hands the types of cancellation the operation honours to it.
template <class Operation>
struct SlotCancellation {
  Operation* operation;
  asio::cancellation_type honoured;
  void operator()(asio::cancellation_type type) const {
    if ((type & honoured) != asio::cancellation_type::none) {
      postCancel(operation);
    }
  }
};

// The slot and the token an operation watches. The slot's handler and the
// token's callback point to the operation, so both go before it does.
template <class Operation>
class OutsideCancels {
 public:
  // Installs the forwarding of `handler`'s cancellation slot, for the
  // types `honoured`, if the caller connected one; returns whether it did,
  // so that the operation empties the slot again on every way out.
  template <class Handler>
  static bool watchSlot(const Handler& handler, Operation* operation,
                        asio::cancellation_type honoured) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) {
      return false;
    }
    slot.template emplace<SlotCancellation<Operation>>(
        SlotCancellation<Operation>{operation, honoured});
    return true;
  }

  // Registers a callback on `token`, allocated with `allocator` and only for
  // a token that can fire (most runs have none); it runs on whichever
  // thread cancels.
  template <class Allocator>
  void watchToken(const CancelToken& token, const Allocator& allocator,
                  Operation* operation) {
    if (!token.canBeCancelled()) {
      return;
    }
    callback_ = HandlerMemory<CancelCallback>::make(
        allocator, token, [operation] { postCancel(operation); });
  }
  // Unregisters the callback: once this returns it neither runs nor will.
  template <class Allocator>
  void unwatchToken(const Allocator& allocator) noexcept {
    if (callback_ != nullptr) {
      HandlerMemory<CancelCallback>::free(callback_, allocator);
      callback_ = nullptr;
    }
  }

 private:
  CancelCallback* callback_ = nullptr;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CANCELS_HPP
