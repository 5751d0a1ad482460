// Randomness that keeps a room of agents out of step: waits drawn around their nominal length and
// an order of one's own for the addresses of a name. Agents switched on together, or cut off by
// the same outage, would otherwise all knock at the same second.
//
//   util::Spread rng(42);                            // fixed seed: tests
//   std::chrono::milliseconds w = rng.Around(5s);    // evenly in [2.5 s, 7.5 s]
//   std::chrono::milliseconds v = util::SpreadAround(5s);  // the process's own, seeded by the OS
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace util {

class Spread {
 public:
  explicit Spread(uint64_t seed) : rng_(seed) {}

  // A length drawn evenly between half and one and a half times mean, so the mean is kept.
  std::chrono::milliseconds Around(std::chrono::milliseconds mean);
  // 0..n-1 in an order drawn afresh, every order equally likely.
  std::vector<size_t> Order(size_t n);

 private:
  std::mt19937_64 rng_;
};

// The same draws from the process's own generator, seeded from the operating system once; safe
// from any thread.
std::chrono::milliseconds SpreadAround(std::chrono::milliseconds mean);
std::vector<size_t> SpreadOrder(size_t n);

}  // namespace util
