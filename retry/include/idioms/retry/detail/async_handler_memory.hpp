// Where the state of an asynchronous operation lives, and what it allocates
// besides: memory taken from, and given back to, its completion handler's
// allocator, as Asio's composed operations do, so that a caller who binds an
// allocator to the handler decides where it comes from.
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_HANDLER_MEMORY_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_HANDLER_MEMORY_HPP

#include <memory>
#include <new>
#include <utility>

namespace idioms {
inline namespace v3 {
namespace detail {

// Makes and frees an object of type Operation with a handler's allocator;
// an operation names it a friend, so that its state is made nowhere else.
template <class Operation>
class HandlerMemory {
 public:
  // Allocates and constructs the state; the memory goes back if the
  // constructor throws.
  template <class HandlerAllocator, class... Args>
  static Operation* make(const HandlerAllocator& handlerAllocator,
                         Args&&... args) {
    Allocator<HandlerAllocator> allocator(handlerAllocator);
    Operation* operation = Traits<HandlerAllocator>::allocate(allocator, 1);
    try {
      ::new (static_cast<void*>(operation))
          Operation(std::forward<Args>(args)...);
    } catch (...) {
      Traits<HandlerAllocator>::deallocate(allocator, operation, 1);
      throw;
    }
    return operation;
  }

  // Destroys the state and gives its memory back to `handlerAllocator`,
  // a copy read before the state (which may hold the handler) went.
  template <class HandlerAllocator>
  static void free(Operation* operation,
                   const HandlerAllocator& handlerAllocator) noexcept {
    Allocator<HandlerAllocator> allocator(handlerAllocator);
    operation->~Operation();
    Traits<HandlerAllocator>::deallocate(allocator, operation, 1);
  }

 private:
  template <class HandlerAllocator>
  using Allocator = typename std::allocator_traits<
      HandlerAllocator>::template rebind_alloc<Operation>;
  template <class HandlerAllocator>
  using Traits = std::allocator_traits<Allocator<HandlerAllocator>>;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_HANDLER_MEMORY_HPP
