// A server on 127.0.0.1 for the hedged-call tests, on a port the kernel
// chooses and on an io_context and thread of its own, that answers each
// request line as the test says (at once, late, never, or by closing the
// connection). The attempts talk to it with asyncAsk, the retry tests'
// client exchange.

#ifndef IDIOMS_RETRY_ASIO_TESTS_HEDGE_LOOPBACK_HPP
#define IDIOMS_RETRY_ASIO_TESTS_HEDGE_LOOPBACK_HPP

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "loopback.hpp"

namespace idioms_hedge_testing {

using asio::ip::tcp;

// What the server does with one request line.
struct Reply {
  enum class Kind { answer, stall, close };
  Kind kind = Kind::answer;
  std::chrono::milliseconds delay{};  // before an answer
};

// Answers each request line "L\n" with "ok L\n" as `decide(L)` says, on
// its own thread. Stops and joins when destroyed.
class HedgeServer {
 public:
  using Decide = std::function<Reply(const std::string& line)>;

  explicit HedgeServer(Decide decide)
      : decide_(std::move(decide)), acceptor_(io_), work_(io_.get_executor()) {
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(any.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(any);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor_.local_endpoint();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  HedgeServer(const HedgeServer&) = delete;
  HedgeServer& operator=(const HedgeServer&) = delete;
  HedgeServer(HedgeServer&&) = delete;
  HedgeServer& operator=(HedgeServer&&) = delete;
  ~HedgeServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] tcp::endpoint endpoint() const { return endpoint_; }
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] int answered() const { return answered_.load(); }
  // Connections whose client went away before an answer.
  [[nodiscard]] int abandoned() const { return abandoned_.load(); }

 private:
  struct Session {
    explicit Session(tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string buffer;
    std::string reply;
  };

  void accept() {
    acceptor_.async_accept([this](std::error_code code, tcp::socket socket) {
      if (code) {
        return;
      }
      serve(std::make_shared<Session>(std::move(socket)));
      accept();
    });
  }

  void serve(const std::shared_ptr<Session>& session) {
    asio::async_read_until(
        session->socket, asio::dynamic_buffer(session->buffer), '\n',
        [this, session](std::error_code code, std::size_t size) {
          if (code) {
            return;
          }
          ++requests_;
          const std::string line = session->buffer.substr(0, size - 1);
          const Reply reply = decide_(line);
          if (reply.kind == Reply::Kind::close) {
            session->socket.close();
            return;
          }
          if (reply.kind == Reply::Kind::stall) {
            watchForClose(session);
            return;
          }
          session->reply = "ok " + line + "\n";
          session->timer.expires_after(reply.delay);
          session->timer.async_wait([this, session](std::error_code) {
            asio::async_write(session->socket, asio::buffer(session->reply),
                              [this, session](std::error_code c, std::size_t) {
                                if (!c) {
                                  ++answered_;
                                }
                              });
          });
        });
  }

  // Holds a stalled connection until the client closes it.
  void watchForClose(const std::shared_ptr<Session>& session) {
    session->buffer.clear();
    asio::async_read_until(session->socket,
                           asio::dynamic_buffer(session->buffer), '\n',
                           [this, session](std::error_code code, std::size_t) {
                             if (code) {
                               ++abandoned_;
                             }
                           });
  }

  Decide decide_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::endpoint endpoint_;
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> abandoned_{0};
  std::thread thread_;
};

// A port that refuses every connection while this lives: bound, never
// listening.
class Refusing {
 public:
  explicit Refusing(asio::io_context& io) : socket_(io) {
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    socket_.open(any.protocol());
    socket_.bind(any);
  }
  [[nodiscard]] tcp::endpoint endpoint() const {
    return socket_.local_endpoint();
  }

 private:
  tcp::acceptor socket_;
};

using idioms_testing::asyncAsk;

}  // namespace idioms_hedge_testing

#endif  // IDIOMS_RETRY_ASIO_TESTS_HEDGE_LOOPBACK_HPP
