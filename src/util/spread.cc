#include "util/spread.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "util/mutex.h"

namespace util {

namespace {

struct ProcessSpread {
  Mutex mu;
  Spread spread GUARDED_BY(mu);
  // random_device reads getrandom(2): every agent of a room draws differently, even when they all
  // start within the same clock tick.
  ProcessSpread() : spread((uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {}
};

ProcessSpread& processSpread() {
  static ProcessSpread* p = new ProcessSpread;
  return *p;
}

}  // namespace

std::chrono::milliseconds Spread::Around(std::chrono::milliseconds mean) {
  if (mean.count() <= 0) return mean;
  // Drawn on the real line and rounded, so short waits (the timer seam's) keep their mean too.
  const double m = static_cast<double>(mean.count());
  std::uniform_real_distribution<double> draw(m / 2, m * 3 / 2);
  return std::chrono::milliseconds(std::llround(draw(rng_)));
}

std::vector<size_t> Spread::Order(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), rng_);
  return order;
}

std::chrono::milliseconds SpreadAround(std::chrono::milliseconds mean) {
  ProcessSpread& p = processSpread();
  MutexLock lock(&p.mu);
  return p.spread.Around(mean);
}

std::vector<size_t> SpreadOrder(size_t n) {
  ProcessSpread& p = processSpread();
  MutexLock lock(&p.mu);
  return p.spread.Order(n);
}

}  // namespace util
