// The tail at scale on real sockets: a server on 127.0.0.1 answers each
// request after 1 ms (p = 0.98) or 50 ms (p = 0.02), drawn per request from
// a seeded generator, and clients call it through idioms::asyncHedge:
//   requests: 10,000 requests, 50 in flight;
//   queries:  100 queries, each fanned out to 100 requests at once and
//             done when all of them are;
// each without hedging, with one hedge after a fixed 3 ms, and with one
// hedge after an adaptive delay that follows the 95th percentile of the
// attempts' latencies (between 1 and 10 ms). Each mode runs on a server of
// its own, over 200 connections opened beforehand, and first sends 2,000
// requests that are not counted, which give the tracker its samples; the
// measured ones follow in the same flow. The modes take turns five times
// (five rounds, the queries in the first only). It prints p50, p99 and
// p99.9 of the requests of all rounds and of the queries for each mode,
// each round's ratios, and then their medians:
//   p99.9 without hedging / with hedging: R     (fixed delay; goal >= 10)
//   extra attempts with hedging: P%             (fixed delay; goal <= 3%)
//   adaptive p99.9 / fixed p99.9: A             (goal <= 1.2)
// A round's p99.9 of 10,000 requests is its 10th slowest, and about 4 of
// them are slow in both copies (0.02 x 0.02): a round with 10 such has a
// ratio near 1, whence the median of five.
//
// With --csv FILE it also writes the latency percentiles of every mode
// (requests of all rounds), for tools/plot-hedging. With IDIOMS_BENCH_SHORT
// set to anything but "" or "0", it sends a tenth of the requests and
// queries, which proves that it works, not the figures.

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
#include "bench/harness/statistics.hpp"
#include "bench/hedge_tail/tail_client.hpp"
#include "bench/hedge_tail/tail_server.hpp"
#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/latency_tracker.hpp"

namespace {

using idioms::bench::Measured;
using idioms::bench::TailClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Mode {
  std::string name;
  std::function<idioms::HedgePolicy(idioms::LatencyTracker&)> policy;
};

// Sends `warmUp + total` requests, `inFlight` at a time, and counts in
// `measured` those that end after the first `warmUp` have ended: so the
// measured requests run in the flow the warm-up leaves, not all at once.
void runRequests(TailClient& client, int warmUp, Measured& measured, int total,
                 int inFlight, asio::io_context& io) {
  Measured notCounted;
  client.countIn(warmUp > 0 ? notCounted : measured);
  int started = 0;
  int ended = 0;
  std::function<void()> next = [&] {
    if (started >= warmUp + total) {
      return;
    }
    ++started;
    client.request([&](double ms) {
      ++ended;
      if (ended > warmUp) {
        measured.requestsMs.push_back(ms);
      } else if (ended == warmUp) {
        client.countIn(measured);
      }
      next();
    });
  };
  for (int i = 0; i < inFlight; ++i) {
    next();
  }
  io.restart();
  io.run();
}

// `queries` queries one after another, each `fanOut` requests at once and
// done when the last of them is. The answers of losing copies may still be
// on their way when the next query starts, as they would be in a service.
void runQueries(TailClient& client, Measured& measured, int queries, int fanOut,
                asio::io_context& io) {
  for (int q = 0; q < queries; ++q) {
    const Clock::time_point started = Clock::now();
    Clock::time_point ended = started;
    int left = fanOut;
    for (int i = 0; i < fanOut; ++i) {
      client.request([&](double /*ms*/) {
        if (--left == 0) {
          ended = Clock::now();
        }
      });
    }
    io.restart();
    while (left > 0) {
      io.run_one();
    }
    measured.queriesMs.push_back(
        std::chrono::duration<double, std::milli>(ended - started).count());
  }
  io.restart();
  io.run();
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

// One mode on a server of its own, so that no run starts among the closing
// connections of the one before: opens the connections and waits until the
// server has taken them all, sends the warm-up requests, which are not
// counted and give the tracker its samples, as a client that has been
// running a while has them, then the measured requests, and the queries
// when `queries` is not 0.
Measured runMode(const Mode& mode, std::uint64_t seed, int requests,
                 int queries) {
  // Two half-lives of the tracker: what it learnt from the start (a burst
  // of `kInFlight` requests at once) weighs a quarter by then.
  constexpr int kWarmUp = 2000;
  constexpr int kInFlight = 50;
  constexpr int kFanOut = 100;
  // Room for every first attempt of a query and for its hedges.
  constexpr std::size_t kConnections = 2 * static_cast<std::size_t>(kFanOut);
  const idioms::bench::TailServer server(seed);
  idioms::LatencyTracker tracker({0.95, 1000, 20});
  asio::io_context io(1);
  TailClient client(io, server.endpoint(), mode.policy(tracker));
  client.pool().fill(kConnections);
  io.run();
  server.awaitConnections(kConnections);
  Measured measured;
  runRequests(client, kWarmUp, measured, requests, kInFlight, io);
  const std::uint64_t requestAttempts = measured.attempts;
  const std::uint64_t requestCount = measured.requests;
  runQueries(client, measured, queries, kFanOut, io);
  measured.attempts = requestAttempts;
  measured.requests = requestCount;
  return measured;
}

double extraPercent(const Measured& measured) {
  return 100.0 * static_cast<double>(measured.attempts - measured.requests) /
         static_cast<double>(measured.requests);
}

// Prints `label`, then each round's figure from `values`, `decimals` after
// the point and followed by `unit`.
void printRounds(const char* label, const std::vector<double>& values,
                 int decimals, const char* unit) {
  std::printf("%s:", label);
  for (const double value : values) {
    std::printf(" %.*f%s", decimals, value, unit);
  }
  std::printf("\n");
}

// The table over all rounds, then each round's ratios and their medians;
// writes the CSV when `csv` is open. Returns whether every request
// succeeded.
bool report(const std::vector<Mode>& modes,
            const std::vector<std::vector<Measured>>& results,
            std::ofstream& csv) {
  std::printf("%-13s %-25s %-25s %s\n", "mode", "requests p50 p99 p99.9 ms",
              "queries p50 p99 p99.9 ms", "extra attempts");
  bool succeeded = true;
  for (std::size_t m = 0; m < modes.size(); ++m) {
    Measured all;
    for (const Measured& measured : results[m]) {
      all.requestsMs.insert(all.requestsMs.end(), measured.requestsMs.begin(),
                            measured.requestsMs.end());
      all.attempts += measured.attempts;
      all.requests += measured.requests;
      succeeded = succeeded && measured.failed == 0;
    }
    const std::vector<double>& queriesMs = results[m].front().queriesMs;
    std::printf("%-13s %-25s %-25s %.2f%%\n", modes[m].name.c_str(),
                figures(all.requestsMs).c_str(), figures(queriesMs).c_str(),
                extraPercent(all));
    if (csv.is_open()) {
      writeCsv(csv, modes[m].name, "requests", all.requestsMs);
      writeCsv(csv, modes[m].name, "queries", queriesMs);
    }
  }
  std::vector<double> ratios;
  std::vector<double> extras;
  std::vector<double> adaptive;
  for (std::size_t round = 0; round < results.front().size(); ++round) {
    const auto p999 = [&](std::size_t m) {
      return quantile(results[m][round].requestsMs, 0.999);
    };
    ratios.push_back(p999(0) / p999(1));
    extras.push_back(extraPercent(results[1][round]));
    adaptive.push_back(p999(2) / p999(1));
  }
  printRounds("per round, p99.9 without / with", ratios, 1, "");
  printRounds("per round, extra attempts", extras, 2, "%");
  printRounds("per round, adaptive / fixed p99.9", adaptive, 2, "");
  std::printf("medians of the rounds:\n");
  std::printf("p99.9 without hedging / with hedging: %.1f\n",
              idioms::bench::median(ratios));
  std::printf("extra attempts with hedging: %.2f%%\n",
              idioms::bench::median(extras));
  std::printf("adaptive p99.9 / fixed p99.9: %.2f\n",
              idioms::bench::median(adaptive));
  if (!succeeded) {
    std::printf("some requests failed\n");
  }
  return succeeded;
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
  constexpr int kRounds = 5;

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

  std::printf("%d rounds of %d requests per mode, %d queries in the first\n",
              kRounds, requests, queries);
  // The modes take turns, a round at a time, so that a busy moment of the
  // machine falls on one round of every mode rather than on one mode.
  std::vector<std::vector<Measured>> results(modes.size());
  std::uint64_t seed = 20130201;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t m = 0; m < modes.size(); ++m) {
      results[m].push_back(
          runMode(modes[m], seed++, requests, round == 0 ? queries : 0));
    }
  }
  std::ofstream csv;
  if (!csvPath.empty()) {
    csv.open(csvPath);
    csv << "mode,kind,percentile,latency_ms\n";
  }
  return report(modes, results, csv) ? 0 : 1;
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
