// The server of the tail benchmark: on 127.0.0.1, on a port the kernel
// chooses, with an io_context and a thread of its own that polls its
// sockets and its clock without sleeping (so it keeps one core busy). It
// answers each request line 1 ms after reading it with probability 0.98
// and 50 ms after with probability 0.02, drawn for each request from a
// seeded generator, and reads the next request on the same connection
// after each answer. Stops and joins when destroyed.

#ifndef IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP
#define IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace idioms::bench {

class TailServer {
 public:
  static constexpr double kSlowProbability = 0.02;
  static constexpr std::chrono::milliseconds kFast{1};
  static constexpr std::chrono::milliseconds kSlow{50};

  explicit TailServer(std::uint64_t seed) : random_(seed), acceptor_(io_) {
    const asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(any.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(any);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor_.local_endpoint();
    accept();
    thread_ = std::thread([this] { serveUntilStopped(); });
  }
  TailServer(const TailServer&) = delete;
  TailServer& operator=(const TailServer&) = delete;
  TailServer(TailServer&&) = delete;
  TailServer& operator=(TailServer&&) = delete;
  ~TailServer() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // Waits until the server has taken `count` connections in all (until
  // then, a request on the last one sits in the queue of connections not yet
  // accepted); throws after five seconds.
  void awaitConnections(std::size_t count) const {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (accepted_.load(std::memory_order_relaxed) < count) {
      if (Clock::now() > giveUp) {
        throw std::runtime_error("the server did not take its connections");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Session {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::string buffer;
  };

  // An answer and when it is due.
  struct Due {
    Clock::time_point at;
    std::shared_ptr<Session> session;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  // Polls the sockets and the clock in turn, never sleeping. Sleeping in
  // the io_context until a request came or a timer was due, the server read
  // a request 30 to 90 us after it was sent and answered 50 to 160 us after
  // it was due (medians; p99 up to 0.3 ms), noise of its own in every
  // latency measured; polling, it reads one within about 10 us and answers
  // within a few us of the time due.
  void serveUntilStopped() {
    while (!stop_.load(std::memory_order_relaxed)) {
      io_.poll();
      answerDue();
    }
  }

  void answerDue() {
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.top().at <= now) {
      std::shared_ptr<Session> session = due_.top().session;
      due_.pop();
      static const std::string answer = "ok\n";
      asio::async_write(session->socket, asio::buffer(answer),
                        [this, session](std::error_code code, std::size_t) {
                          if (!code) {
                            serve(session);
                          }
                        });
    }
  }

  void accept() {
    acceptor_.async_accept(
        [this](std::error_code code, asio::ip::tcp::socket socket) {
          if (!code) {
            socket.set_option(asio::ip::tcp::no_delay(true));
            accepted_.fetch_add(1, std::memory_order_relaxed);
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
          due_.push(Due{Clock::now() + (slow ? kSlow : kFast), session});
        });
  }

  std::mt19937_64 random_;
  std::bernoulli_distribution slow_{kSlowProbability};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HEDGE_TAIL_TAIL_SERVER_HPP
