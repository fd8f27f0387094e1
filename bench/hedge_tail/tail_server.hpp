// The server of the tail benchmark: on 127.0.0.1, on a port the kernel
// chooses, with an io_context and a thread of its own. It answers each
// request line after 1 ms with probability 0.98 and after 50 ms with
// probability 0.02, drawn for each request from a seeded generator, and
// reads the next request on the same connection after each answer. Stops
// and joins when destroyed.

#ifndef IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP
#define IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace idioms::bench {

class TailServer {
 public:
  static constexpr double kSlowProbability = 0.02;
  static constexpr std::chrono::milliseconds kFast{1};
  static constexpr std::chrono::milliseconds kSlow{50};

  explicit TailServer(std::uint64_t seed)
      : random_(seed), acceptor_(io_), work_(io_.get_executor()) {
    const asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(any.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(any);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor_.local_endpoint();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  TailServer(const TailServer&) = delete;
  TailServer& operator=(const TailServer&) = delete;
  TailServer(TailServer&&) = delete;
  TailServer& operator=(TailServer&&) = delete;
  ~TailServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

 private:
  struct Session {
    explicit Session(asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::string buffer;
  };

  void accept() {
    acceptor_.async_accept(
        [this](std::error_code code, asio::ip::tcp::socket socket) {
          if (!code) {
            socket.set_option(asio::ip::tcp::no_delay(true));
            serve(std::make_shared<Session>(std::move(socket)));
          }
          accept();
        });
  }

  void serve(const std::shared_ptr<Session>& session) {
    asio::async_read_until(
        session->socket, asio::dynamic_buffer(session->buffer), '\n',
        [this, session](std::error_code code, std::size_t size) {
          if (code) {
            return;  // the client closed it
          }
          session->buffer.erase(0, size);
          const bool slow = slow_(random_);
          session->timer.expires_after(slow ? kSlow : kFast);
          session->timer.async_wait([this, session](std::error_code) {
            static const std::string answer = "ok\n";
            asio::async_write(session->socket, asio::buffer(answer),
                              [this, session](std::error_code c, std::size_t) {
                                if (!c) {
                                  serve(session);
                                }
                              });
          });
        });
  }

  std::mt19937_64 random_;
  std::bernoulli_distribution slow_{kSlowProbability};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::endpoint endpoint_;
  std::thread thread_;
};

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP
