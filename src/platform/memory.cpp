#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace priceloom::memory {
namespace {

std::atomic<void*> g_reserve{nullptr};
std::atomic<std::size_t> g_reserve_bytes{0};

void* take_reserve() noexcept { return g_reserve.exchange(nullptr); }

void on_out_of_memory() {
  void* spare = take_reserve();
  if (spare) std::free(spare);
  // inside a destructor run by unwinding: a throw would terminate, so the allocation is tried
  // again in the room just freed
  if (spare && std::uncaught_exceptions() > 0) return;
  throw std::bad_alloc();
}

// resident bytes of this process (0 when unknown)
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::mutex g_trim_mu;
// resident memory that is not the allocator's blocks in use and that trimming did not return
// (code, libraries, stacks, fragments): the level above which free memory is worth returning
std::size_t g_floor = 0;
bool g_floor_known = false;
std::size_t g_quiet = 0;  // resident bytes when memory was last returned (or at the first look)

}  // namespace

void configure_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  release_free_memory();  // the first look sets the level of memory that is not the heap's
}

bool release_free_memory(std::size_t slack) {
  std::unique_lock lock(g_trim_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is at it
  const std::size_t rss = resident_bytes();
  if (rss == 0) return false;
  // the cheap look first: resident memory did not grow since it was last returned
  if (g_floor_known && rss <= g_quiet + slack) {
    g_quiet = std::min(g_quiet, rss);
    return false;
  }
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    const std::size_t blocks = info.uordblks + info.hblkhd;
    // the reserve is mapped but never touched: it takes no resident memory
    const std::size_t spare = g_reserve.load() ? g_reserve_bytes.load() : 0;
    return blocks > spare ? blocks - spare : 0;
  };
  const std::size_t used = in_use();
  const std::size_t other = rss > used ? rss - used : 0;
  if (!g_floor_known || other < g_floor) {
    g_floor = other;
    g_quiet = rss;
    g_floor_known = true;
  }
  if (other <= g_floor + slack) return false;
  malloc_trim(0);
  const std::size_t rss_after = resident_bytes();
  const std::size_t used_after = in_use();
  // what is left could not be returned: trimming again only pays once more is freed on top
  g_floor = rss_after > used_after ? rss_after - used_after : 0;
  g_quiet = rss_after;
  return true;
}

void start_idle_release() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after_call();
      }
    }).detach();
  });
}

void install_reserve(std::size_t bytes) {
  g_reserve_bytes = bytes;
  rearm_reserve();
  std::set_new_handler(&on_out_of_memory);
}

void rearm_reserve() noexcept {
  const std::size_t bytes = g_reserve_bytes.load();
  if (bytes == 0 || g_reserve.load() != nullptr) return;
  void* block = std::malloc(bytes);
  if (!block) return;
  void* expected = nullptr;
  if (!g_reserve.compare_exchange_strong(expected, block)) std::free(block);
}

bool reserve_held() noexcept { return g_reserve.load() != nullptr; }

void after_call() noexcept {
  // returned first: under an address-space limit the reserve needs the room trimming gives back
  try {
    release_free_memory();
  } catch (...) {
  }
  rearm_reserve();
}

void discard(Json& value) noexcept {
  // children first, from the back, so that every container reaches its destructor empty
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    while (!items.empty()) {
      discard(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    while (!members.empty()) {
      discard(members.back().second);
      members.pop_back();
    }
  }
  value = nullptr;
}

}  // namespace priceloom::memory
