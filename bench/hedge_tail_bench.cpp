// The tail at scale on real sockets: a server on 127.0.0.1 answers each
// request after 1 ms (p = 0.98) or 50 ms (p = 0.02), drawn per request from
// a seeded generator, and clients call it through idioms::asyncHedge:
//   requests: 10,000 requests, 50 in flight;
//   queries:  100 queries, each fanned out to 100 requests at once and
//             done when all of them are;
// each without hedging, with one hedge after a fixed 3 ms, and with one
// hedge after an adaptive delay that follows the 95th percentile of the
// attempts' latencies (between 1 and 10 ms). Each mode first sends 500
// requests that are not counted, which open the connections and give the
// tracker its first samples. It prints p50, p99 and p99.9 of requests and of
// queries for each mode, the extra attempts, and then
//   p99.9 without hedging / with hedging: R     (fixed delay; goal >= 10)
//   extra attempts with hedging: P%             (fixed delay; goal <= 3%)
// With --csv FILE it also writes the latency percentiles of every mode, for
// tools/plot-hedging.
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", it sends a tenth
// of the requests and queries, which proves that it works, not the figures.

#include <algorithm>
#include <asio/compose.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/harness/short_form.hpp"
#include "bench/hedge_tail/tail_server.hpp"
#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/latency_tracker.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Open connections to the server that no attempt is using, kept by the
// client's single I/O thread: an attempt takes one (or opens a new one) and
// gives it back after a whole answer; one that was cut short is closed, since
// its answer may still come.
using Pool = std::vector<std::unique_ptr<tcp::socket>>;

// One attempt: a connection from the pool, a request line, the answer line.
// The steps take the handler's cancellation slot, so a losing attempt stops
// at once.
struct Exchange {
  Pool* pool;
  std::unique_ptr<tcp::socket> socket;
  std::unique_ptr<std::string> answer;
  tcp::endpoint server;
  enum class Step { starting, writing, reading, done } step = Step::starting;

  template <class Self>
  void operator()(Self& self, std::error_code code = {},
                  std::size_t /*size*/ = 0) {
    if (code) {
      self.complete(code);  // the socket is closed with the operation
      return;
    }
    static const std::string request = "get\n";
    switch (step) {
      case Step::starting:
        step = Step::writing;
        if (!pool->empty()) {
          socket = std::move(pool->back());
          pool->pop_back();
          (*this)(self);
          return;
        }
        socket->async_connect(server, std::move(self));
        return;
      case Step::writing:
        step = Step::reading;
        socket->set_option(tcp::no_delay(true), code);
        asio::async_write(*socket, asio::buffer(request), std::move(self));
        return;
      case Step::reading:
        step = Step::done;
        asio::async_read_until(*socket, asio::dynamic_buffer(*answer), '\n',
                               std::move(self));
        return;
      case Step::done:
        pool->push_back(std::move(socket));
        self.complete(std::error_code());
        return;
    }
  }
};

// What one mode measured.
struct Measured {
  std::vector<double> requestsMs;
  std::vector<double> queriesMs;
  std::uint64_t attempts = 0;
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;
};

struct Mode {
  std::string name;
  std::function<idioms::HedgePolicy(idioms::LatencyTracker&)> policy;
};

class Client {
 public:
  Client(asio::io_context& io, tcp::endpoint server,
         const idioms::HedgePolicy& policy)
      : io_(io), server_(std::move(server)), policy_(policy) {}

  // Where the requests from now on are counted.
  void countIn(Measured& measured) { measured_ = &measured; }

  // Sends one hedged request; `done` gets its latency in ms.
  void request(std::function<void(double)> done) {
    const Clock::time_point started = Clock::now();
    idioms::asyncHedge(
        io_,
        [this](const idioms::Attempt& /*attempt*/, auto handler) {
          asio::async_compose<decltype(handler), void(std::error_code)>(
              Exchange{&pool_, std::make_unique<tcp::socket>(io_),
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
  tcp::endpoint server_;
  idioms::HedgePolicy policy_;
  idioms::RetryOptions options_;
  Measured* measured_ = nullptr;
  Pool pool_;
};

// `total` requests, `inFlight` at a time.
void runRequests(Client& client, Measured& measured, int total, int inFlight,
                 asio::io_context& io) {
  int started = 0;
  std::function<void()> next = [&] {
    if (started >= total) {
      return;
    }
    ++started;
    client.request([&](double ms) {
      measured.requestsMs.push_back(ms);
      next();
    });
  };
  for (int i = 0; i < inFlight; ++i) {
    next();
  }
  io.restart();
  io.run();
}

// `queries` queries one after another, each `fanOut` requests at once.
void runQueries(Client& client, Measured& measured, int queries, int fanOut,
                asio::io_context& io) {
  for (int q = 0; q < queries; ++q) {
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < fanOut; ++i) {
      client.request([](double /*ms*/) {});
    }
    io.restart();
    io.run();
    measured.queriesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - started)
            .count());
  }
}

// The q-quantile of `values` (nearest rank).
double quantile(std::vector<double> values, double q) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string figures(const std::vector<double>& ms) {
  char line[96];
  std::snprintf(line, sizeof line, "%7.2f %7.2f %7.2f", quantile(ms, 0.5),
                quantile(ms, 0.99), quantile(ms, 0.999));
  return line;
}

void writeCsv(std::ofstream& csv, const std::string& mode,
              const std::string& kind, const std::vector<double>& ms) {
  for (const double nines :
       {0.0, 0.3, 0.5, 0.7, 1.0, 1.3, 1.5, 1.7, 2.0, 2.3, 2.5, 2.7, 3.0}) {
    const double q = 1 - std::pow(10.0, -nines);
    csv << mode << ',' << kind << ',' << q * 100 << ',' << quantile(ms, q)
        << '\n';
  }
}

int run(int argc, char** argv) {
  const bool shortForm = idioms::bench::shortForm();
  std::string csvPath;
  if (argc == 3 && std::string(argv[1]) == "--csv") {
    csvPath = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: hedge_tail_bench [--csv FILE]\n";
    return 2;
  }
  const int requests = shortForm ? 1000 : 10000;
  const int queries = shortForm ? 10 : 100;
  constexpr int kWarmUp = 500;

  const std::vector<Mode> modes = {
      {"no-hedging",
       [](idioms::LatencyTracker&) {
         idioms::HedgePolicy policy;
         policy.maxAttempts = 1;
         return policy;
       }},
      {"fixed-3ms",
       [](idioms::LatencyTracker&) {
         idioms::HedgePolicy policy;
         policy.maxAttempts = 2;
         policy.delay = idioms::HedgeDelay::fixed(milliseconds(3));
         return policy;
       }},
      {"adaptive-p95",
       [](idioms::LatencyTracker& tracker) {
         idioms::HedgePolicy policy;
         policy.maxAttempts = 2;
         policy.delay = idioms::HedgeDelay::adaptive(&tracker, milliseconds(1),
                                                     milliseconds(10));
         return policy;
       }},
  };

  std::ofstream csv;
  if (!csvPath.empty()) {
    csv.open(csvPath);
    csv << "mode,kind,percentile,latency_ms\n";
  }
  std::printf("%-13s %-25s %-25s %s\n", "mode", "requests p50 p99 p99.9 ms",
              "queries p50 p99 p99.9 ms", "extra attempts");
  std::vector<Measured> results;
  std::uint64_t seed = 20130201;
  for (const Mode& mode : modes) {
    // A server of its own for each mode, so that no mode starts among the
    // closing connections of the one before.
    const idioms::bench::TailServer server(seed++);
    idioms::LatencyTracker tracker({0.95, 1000, 20});
    asio::io_context io(1);
    Client client(io, server.endpoint(), mode.policy(tracker));
    // Not counted: opens the connections and gives the tracker its first
    // samples, as a client that has been running a while has them.
    Measured warmUp;
    client.countIn(warmUp);
    runRequests(client, warmUp, kWarmUp, 50, io);
    Measured measured;
    client.countIn(measured);
    runRequests(client, measured, requests, 50, io);
    const std::uint64_t requestAttempts = measured.attempts;
    const std::uint64_t requestCount = measured.requests;
    runQueries(client, measured, queries, 100, io);
    const double extra = 100.0 *
                         static_cast<double>(requestAttempts - requestCount) /
                         static_cast<double>(requestCount);
    std::printf("%-13s %-25s %-25s %.2f%%%s\n", mode.name.c_str(),
                figures(measured.requestsMs).c_str(),
                figures(measured.queriesMs).c_str(), extra,
                measured.failed != 0 ? "  (some requests failed)" : "");
    if (csv.is_open()) {
      writeCsv(csv, mode.name, "requests", measured.requestsMs);
      writeCsv(csv, mode.name, "queries", measured.queriesMs);
    }
    measured.attempts = requestAttempts;
    measured.requests = requestCount;
    results.push_back(std::move(measured));
  }
  const double without = quantile(results[0].requestsMs, 0.999);
  const double with = quantile(results[1].requestsMs, 0.999);
  const double extra =
      100.0 * static_cast<double>(results[1].attempts - results[1].requests) /
      static_cast<double>(results[1].requests);
  std::printf("p99.9 without hedging / with hedging: %.1f\n", without / with);
  std::printf("extra attempts with hedging: %.2f%%\n", extra);
  std::printf("adaptive p99.9 / fixed p99.9: %.2f\n",
              quantile(results[2].requestsMs, 0.999) / with);
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const Measured& m) { return m.failed; });
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "hedge_tail_bench: " << error.what() << '\n';
    return 1;
  }
}
