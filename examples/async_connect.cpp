// A C++20 coroutine connects, with retries, to a server on 127.0.0.1 that
// starts listening only after 300 ms; one io_context thread runs both, and
// the refused connects wait on timers, never blocking it.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <idioms/retry/asio.hpp>
#include <iostream>

using asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<int> connectWithRetries(tcp::endpoint server) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto connect = [&](const idioms::Attempt& attempt, auto handler) {
    std::cout << "attempt " << attempt.number << "\n";
    socket.close();
    socket.async_connect(server, std::move(handler));
  };

  idioms::RetryPolicy policy;
  policy.maxAttempts = 20;
  policy.backoff = {50ms, 2.0, 200ms, idioms::Jitter::equal};
  policy.attemptTimeout = 1s;
  policy.maxElapsed = 5s;
  idioms::RetryOptions options;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();

  // [snippet async-retry-coroutine]
  auto [code, report] = co_await idioms::asyncRetry(
      executor, connect, policy, options,
      asio::experimental::as_tuple(asio::use_awaitable));
  // [end snippet]
  std::cout << (code ? code.message() : "connected") << " after "
            << report.attempts << " attempts ("
            << idioms::toString(report.reason) << ")\n";
  co_return code ? 1 : 0;
}

int main() {
  asio::io_context io;
  // Bound at once, so that the port is ours, but listening only later:
  // until then every connect is refused.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor acceptor(io, loopback.protocol());
  acceptor.bind(loopback);
  asio::steady_timer late(io, 300ms);
  late.async_wait([&](std::error_code) {
    acceptor.listen();
    acceptor.async_accept([](std::error_code, tcp::socket) {});
  });

  int status = 1;
  asio::co_spawn(io, connectWithRetries(acceptor.local_endpoint()),
                 [&](std::exception_ptr error, int result) {
                   status = error ? 2 : result;
                   io.stop();
                 });
  io.run();
  return status;
}
