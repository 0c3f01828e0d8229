/*
 * Runs parallel_map over small integer lists and checks result order, captured exceptions, the
 * limit on concurrent calls and calls made from inside other calls. The result has one outcome per
 * input, which either holds a value or rethrows its exception from get().
 */
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/waiting.h"

namespace priceloom {
namespace {

std::vector<int> range(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(ParallelMap, KeepsOrderAndCapturesEachFailure) {
  // The limits cover 0, one at a time, fewer than the 50 items and more than them; the outcomes
  // must not depend on the choice.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
    auto out = parallel_map(range(50), [](int i) {
      if (i % 7 == 3) throw std::runtime_error("bad " + std::to_string(i));
      return std::to_string(i * i);
    }, limit);
    ASSERT_EQ(out.size(), 50u);
    for (int i = 0; i < 50; ++i) {
      if (i % 7 == 3) {
        EXPECT_FALSE(out[i].ok());
        EXPECT_FALSE(out[i].value);
        try {
          out[i].get();
          ADD_FAILURE();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "bad " + std::to_string(i));
        }
      } else {
        EXPECT_TRUE(out[i].ok());
        EXPECT_EQ(out[i].get(), std::to_string(i * i));
      }
    }
  }
  EXPECT_TRUE(parallel_map(std::vector<int>{}, [](int i) { return i; }).empty());
}

TEST(ParallelMap, LimitIsRespected) {
  // each item waits (boundedly) until four run at once: a fifth side by side is a fault
  fixture::SideBySide running(4);
  auto out = parallel_map(range(30), [&](int i) {
    fixture::SideBySide::Inside inside(running);
    return i;
  }, 4);
  EXPECT_EQ(running.peak(), 4);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i].get(), i);
}

TEST(ParallelMap, NestedCallsDoNotDeadlock) {
  auto out = parallel_map(range(6), [](int i) {
    // For i = 2 the inner values are 20 to 29, whose sum is 245, that is 2 * 100 + 45.
    auto inner = parallel_map(range(10), [i](int j) { return i * 10 + j; }, 2);
    int sum = 0;
    for (const auto& o : inner) sum += o.get();
    return sum;
  }, 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].get(), i * 100 + 45);
}

}  // namespace
}  // namespace priceloom
