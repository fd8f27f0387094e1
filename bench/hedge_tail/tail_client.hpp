// The client of the tail benchmark: hedged requests through
// idioms::asyncHedge over a pool of open connections, all on one
// io_context run by one thread.

#ifndef IDIOMS_BENCH_HEDGE_TAIL_TAIL_CLIENT_HPP
#define IDIOMS_BENCH_HEDGE_TAIL_TAIL_CLIENT_HPP

#include <asio/compose.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/hedge_policy.hpp"

namespace idioms::bench {

// Open connections to the server that no attempt is using, kept by the
// client's I/O thread. An attempt takes one and gives it back after a whole
// answer. A losing copy is cut short with its answer still to come: the
// pool reads that answer and takes the connection back then, rather than
// close it and open another. Filled before the measuring starts, it spares
// every attempt (a hedge, the very attempt meant to be quick, above all) a
// handshake and an accept on the server's thread; one that finds none idle
// opens its own.
class ConnectionPool {
 public:
  using Socket = asio::ip::tcp::socket;

  ConnectionPool(asio::io_context& io, asio::ip::tcp::endpoint server)
      : io_(io), server_(std::move(server)) {}

  // Opens `count` connections in the background: run the io_context to
  // wait for them.
  void fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      open();
    }
  }

  // An open connection, or null when there is none.
  std::unique_ptr<Socket> take() {
    if (idle_.empty()) {
      return nullptr;
    }
    std::unique_ptr<Socket> socket = std::move(idle_.back());
    idle_.pop_back();
    return socket;
  }

  void giveBack(std::unique_ptr<Socket> socket) {
    idle_.push_back(std::move(socket));
  }

  // Takes back a connection whose answer is still to come (`answer` holds
  // what came of it so far) once that answer has come.
  void drain(std::unique_ptr<Socket> socket,
             std::unique_ptr<std::string> answer) {
    Socket& stream = *socket;
    std::string& text = *answer;
    asio::async_read_until(
        stream, asio::dynamic_buffer(text), '\n',
        [this, socket = std::move(socket), answer = std::move(answer)](
            std::error_code code, std::size_t /*size*/) mutable {
          if (!code) {
            giveBack(std::move(socket));
          }
        });
  }

 private:
  void open() {
    auto socket = std::make_shared<Socket>(io_);
    socket->async_connect(server_, [this, socket](std::error_code code) {
      if (!code) {
        socket->set_option(asio::ip::tcp::no_delay(true), code);
        idle_.push_back(std::make_unique<Socket>(std::move(*socket)));
      }
    });
  }

  asio::io_context& io_;
  asio::ip::tcp::endpoint server_;
  std::vector<std::unique_ptr<Socket>> idle_;
};

// One attempt: a connection from the pool, a request line, the answer
// line. The steps take the handler's cancellation slot, so a losing attempt
// stops at once.
struct Exchange {
  ConnectionPool* pool;
  std::unique_ptr<ConnectionPool::Socket> socket;
  std::unique_ptr<std::string> answer;
  asio::ip::tcp::endpoint server;
  enum class Step { starting, connected, writing, reading, done };
  Step step = Step::starting;

  template <class Self>
  void operator()(Self& self, std::error_code code = {},
                  std::size_t /*size*/ = 0) {
    if (code) {
      // Cut short while its answer was on the way: the connection is sound.
      // Any other failure closes it, with the operation.
      if (step == Step::done && code == asio::error::operation_aborted) {
        pool->drain(std::move(socket), std::move(answer));
      }
      self.complete(code);
      return;
    }
    static const std::string request = "get\n";
    switch (step) {
      case Step::starting:
        if (auto idle = pool->take()) {
          socket = std::move(idle);
          step = Step::writing;
          (*this)(self);
          return;
        }
        step = Step::connected;
        socket->async_connect(server, std::move(self));
        return;
      case Step::connected:
        socket->set_option(asio::ip::tcp::no_delay(true), code);
        step = Step::writing;
        (*this)(self);
        return;
      case Step::writing:
        step = Step::reading;
        asio::async_write(*socket, asio::buffer(request), std::move(self));
        return;
      case Step::reading:
        step = Step::done;
        asio::async_read_until(*socket, asio::dynamic_buffer(*answer), '\n',
                               std::move(self));
        return;
      case Step::done:
        pool->giveBack(std::move(socket));
        self.complete(std::error_code());
        return;
    }
  }
};

// What one run of a mode measured.
struct Measured {
  std::vector<double> requestsMs;
  std::vector<double> queriesMs;
  std::uint64_t attempts = 0;
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;
};

// Sends hedged requests to one server, each timed from its call to
// asyncHedge until its handler runs.
class TailClient {
 public:
  using Clock = std::chrono::steady_clock;

  TailClient(asio::io_context& io, const asio::ip::tcp::endpoint& server,
             const idioms::HedgePolicy& policy)
      : io_(io), server_(server), policy_(policy), pool_(io, server) {}

  ConnectionPool& pool() { return pool_; }

  // Where the requests from now on are counted.
  void countIn(Measured& measured) { measured_ = &measured; }

  // Sends one hedged request; `done` gets its latency in ms.
  void request(std::function<void(double)> done) {
    const Clock::time_point started = Clock::now();
    idioms::asyncHedge(
        io_,
        [this](const idioms::Attempt& /*attempt*/, auto handler) {
          asio::async_compose<decltype(handler), void(std::error_code)>(
              Exchange{&pool_, std::make_unique<ConnectionPool::Socket>(io_),
                       std::make_unique<std::string>(), server_},
              handler, io_);
        },
        policy_, options_,
        [this, started, done = std::move(done)](std::error_code code,
                                                idioms::HedgeReport report) {
          ++measured_->requests;
          measured_->attempts += report.attempts;
          measured_->failed += code ? 1U : 0U;
          done(std::chrono::duration<double, std::milli>(Clock::now() - started)
                   .count());
        });
  }

 private:
  asio::io_context& io_;
  asio::ip::tcp::endpoint server_;
  idioms::HedgePolicy policy_;
  idioms::RetryOptions options_;
  Measured* measured_ = nullptr;
  ConnectionPool pool_;
};

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HEDGE_TAIL_TAIL_CLIENT_HPP
