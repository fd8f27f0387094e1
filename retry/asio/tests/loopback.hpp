// Servers on 127.0.0.1 for the asynchronous retry tests, each on a port the
// kernel chooses and on the test's own io_context, and the client attempts
// that talk to them. Every server stops when it is destroyed.

#ifndef IDIOMS_RETRY_ASIO_TESTS_LOOPBACK_HPP
#define IDIOMS_RETRY_ASIO_TESTS_LOOPBACK_HPP

#include <asio/cancellation_type.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace idioms_testing {

using asio::ip::tcp;

// An acceptor bound to 127.0.0.1 on a port the kernel chose.
inline tcp::acceptor boundAcceptor(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any.protocol());
  acceptor.bind(any);
  return acceptor;
}

// A port that refuses every connection for as long as this lives: bound, so
// that no one else takes it, but never listening.
class RefusingPort {
 public:
  explicit RefusingPort(asio::io_context& io) : socket_(boundAcceptor(io)) {}
  [[nodiscard]] tcp::endpoint endpoint() const {
    return socket_.local_endpoint();
  }

 private:
  tcp::acceptor socket_;
};

// Answers each request line "ping\n" with "pong\n", except that it closes
// some connections at once, unanswered: the first `dropFirst`, and after
// them every `dropEvery`-th (0: none).
class FlakyServer {
 public:
  FlakyServer(asio::io_context& io, int dropFirst, int dropEvery = 0)
      : acceptor_(boundAcceptor(io)),
        dropFirst_(dropFirst),
        dropEvery_(dropEvery) {
    acceptor_.listen();
    accept();
  }

  [[nodiscard]] tcp::endpoint endpoint() const {
    return acceptor_.local_endpoint();
  }
  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] int dropped() const { return dropped_; }
  [[nodiscard]] int answered() const { return answered_; }

 private:
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string buffer;
  };

  [[nodiscard]] bool drops(int number) const {
    if (number <= dropFirst_) {
      return true;
    }
    return dropEvery_ > 0 && (number - dropFirst_) % dropEvery_ == 0;
  }

  void accept() {
    acceptor_.async_accept([this](std::error_code code, tcp::socket socket) {
      if (code) {
        return;
      }
      ++accepted_;
      if (drops(accepted_)) {
        ++dropped_;
        socket.close();
      } else {
        serve(std::make_shared<Session>(std::move(socket)));
      }
      accept();
    });
  }

  void serve(const std::shared_ptr<Session>& session) {
    asio::async_read_until(
        session->socket, asio::dynamic_buffer(session->buffer), '\n',
        [this, session](std::error_code code, std::size_t /*size*/) {
          if (code) {
            return;
          }
          ++answered_;
          static const std::string reply = "pong\n";
          asio::async_write(session->socket, asio::buffer(reply),
                            [session](std::error_code, std::size_t) {});
        });
  }

  tcp::acceptor acceptor_;
  int dropFirst_;
  int dropEvery_;
  int accepted_ = 0;
  int dropped_ = 0;
  int answered_ = 0;
};

// Accepts every connection and never answers; holds them open. It listens
// from the start, or, made with `listening` false, from startListening().
class SilentServer {
 public:
  explicit SilentServer(asio::io_context& io, bool listening = true)
      : acceptor_(boundAcceptor(io)) {
    if (listening) {
      startListening();
    }
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  SilentServer(SilentServer&&) = delete;
  SilentServer& operator=(SilentServer&&) = delete;
  ~SilentServer() = default;

  void startListening() {
    acceptor_.listen();
    accept();
  }

  [[nodiscard]] tcp::endpoint endpoint() const {
    return acceptor_.local_endpoint();
  }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code code, tcp::socket socket) {
      if (code) {
        return;
      }
      ++accepted_;
      open_.push_back(std::move(socket));
      accept();
    });
  }

  tcp::acceptor acceptor_;
  std::list<tcp::socket> open_;
  int accepted_ = 0;
};

// Binds at once but listens only after `delay`: connects before then are
// refused. Then accepts connections and keeps them open, as SilentServer.
class LateListener {
 public:
  LateListener(asio::io_context& io, std::chrono::milliseconds delay)
      : server_(io, /*listening=*/false), timer_(io, delay) {
    timer_.async_wait([this](std::error_code code) {
      if (!code) {
        listenedAt_ = std::chrono::steady_clock::now();
        server_.startListening();
      }
    });
  }
  LateListener(const LateListener&) = delete;
  LateListener& operator=(const LateListener&) = delete;
  LateListener(LateListener&&) = delete;
  LateListener& operator=(LateListener&&) = delete;
  ~LateListener() = default;

  [[nodiscard]] tcp::endpoint endpoint() const { return server_.endpoint(); }
  [[nodiscard]] int accepted() const { return server_.accepted(); }
  [[nodiscard]] std::chrono::steady_clock::time_point listenedAt() const {
    return listenedAt_;
  }

 private:
  SilentServer server_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point listenedAt_{};
};

// The steps of asyncAsk, for asio::async_compose.
struct Ask {
  std::unique_ptr<tcp::socket> socket;
  std::unique_ptr<std::string> request;
  std::unique_ptr<std::string> reply;
  tcp::endpoint server;
  enum class Step { connecting, writing, reading } step = Step::connecting;

  template <class Self>
  void operator()(Self& self, std::error_code code = {},
                  std::size_t /*size*/ = 0) {
    if (code) {
      self.complete(code, std::string());
      return;
    }
    // A cancel that came while no step was pending (one had completed and
    // the next had not begun) reached no operation: the composed operation
    // kept it, and it ends the exchange here. Without this, an attempt
    // cancelled just as its request went out waits for an answer that a
    // stalling server never sends.
    if (self.get_cancellation_state().cancelled() !=
        asio::cancellation_type::none) {
      self.complete(asio::error::operation_aborted, std::string());
      return;
    }
    switch (step) {
      case Step::connecting:
        step = Step::writing;
        socket->async_connect(server, std::move(self));
        return;
      case Step::writing:
        step = Step::reading;
        asio::async_write(*socket, asio::buffer(*request), std::move(self));
        return;
      case Step::reading:
        if (reply->empty()) {
          asio::async_read_until(*socket, asio::dynamic_buffer(*reply), '\n',
                                 std::move(self));
          return;
        }
        reply->pop_back();
        self.complete(std::error_code(), std::move(*reply));
        return;
    }
  }
};

// Connects a fresh socket to `server`, sends `line` and completes with the
// answer line, without its newline (void(std::error_code, std::string)).
// The handler's cancellation slot reaches each step, and a cancel between
// two steps ends the exchange before the next.
template <class Executor, class Handler>
void asyncAsk(const Executor& executor, const tcp::endpoint& server,
              std::string line, Handler&& handler) {
  line += '\n';
  asio::async_compose<Handler, void(std::error_code, std::string)>(
      Ask{std::make_unique<tcp::socket>(executor),
          std::make_unique<std::string>(std::move(line)),
          std::make_unique<std::string>(), server},
      handler, executor);
}

// One request/response exchange, as the retry tests make it: asyncAsk with
// the line "ping" on `io`.
template <class Handler>
void asyncExchange(asio::io_context& io, const tcp::endpoint& server,
                   Handler&& handler) {
  asyncAsk(io.get_executor(), server, "ping", std::forward<Handler>(handler));
}

}  // namespace idioms_testing

#endif  // IDIOMS_RETRY_ASIO_TESTS_LOOPBACK_HPP
