#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace priceloom::memory {
namespace {

// The reserve is a mapping of its own, its length in its first word. Unmapped, it is address
// space and memory back with the system, for whatever arena or thread allocates next. A block
// of the allocator's, taken while address space is short, comes from an arena's spare heap and
// is room for that arena's threads alone: a failure on another thread unwinds with none.
std::atomic<void*> g_reserve{nullptr};
std::atomic<std::size_t> g_reserve_bytes{0};

void* map_reserve(std::size_t bytes) noexcept {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  *static_cast<std::size_t*>(block) = bytes;
  return block;
}

void unmap_reserve(void* block) noexcept {
  if (block) munmap(block, *static_cast<const std::size_t*>(block));
}

void on_out_of_memory() {
  void* spare = g_reserve.exchange(nullptr);
  unmap_reserve(spare);
  // inside a destructor run by unwinding: a throw would terminate, so the allocation is tried
  // again in the room just freed
  if (spare && std::uncaught_exceptions() > 0) return;
  throw std::bad_alloc();
}

std::mutex g_trim_mu;
// bytes the allocator held free right after memory was last returned (or at the lowest look
// since): what a trim already handed back stays counted as free, so only free bytes beyond it
// were surely freed since
std::size_t g_free_base = 0;
bool g_base_known = false;
// calls that ended since memory was last returned: they may have taken returned memory back
// into use and freed it again, which the free count alone does not show
std::atomic<bool> g_calls_since_trim{false};
std::atomic<std::int64_t> g_last_call_end{0};  // steady-clock ticks

std::size_t free_bytes() {
  // the free chunks of every arena, small ones in fast bins included (memory mapped apart for
  // large blocks is returned as each is freed)
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

void trim_locked() {
  g_calls_since_trim = false;
  malloc_trim(0);
  g_free_base = free_bytes();
  g_base_known = true;
}

}  // namespace

void configure_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  release_free_memory();  // the first look sets the level of free memory
}

bool release_free_memory(std::size_t slack) {
  std::unique_lock lock(g_trim_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is at it
  const std::size_t free = free_bytes();
  if (g_base_known && free <= g_free_base + slack) {
    g_free_base = std::min(g_free_base, free);
    return false;
  }
  if (!g_base_known && free <= slack) {
    g_free_base = free;
    g_base_known = true;
    return false;
  }
  trim_locked();
  return true;
}

bool release_when_quiet(std::chrono::steady_clock::time_point now, std::size_t slack) {
  if (!g_calls_since_trim.load()) return false;
  const std::chrono::steady_clock::time_point quiet_since{std::chrono::steady_clock::duration(g_last_call_end.load())};
  if (now - quiet_since < kQuietSpell) return false;
  std::unique_lock lock(g_trim_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (free_bytes() <= slack) {
    // little is free: nothing worth returning until more calls ran
    g_calls_since_trim = false;
    return false;
  }
  trim_locked();
  return true;
}

void note_call_ended() noexcept {
  g_last_call_end = std::chrono::steady_clock::now().time_since_epoch().count();
  g_calls_since_trim = true;
}

void start_idle_release() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        try {
          // memory freed outside calls (results kept for paging expire), then what calls left
          if (!release_free_memory()) release_when_quiet();
        } catch (...) {
        }
        rearm_reserve();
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
  if (bytes < sizeof(std::size_t) || g_reserve.load() != nullptr) return;
  void* block = map_reserve(bytes);
  if (!block) return;
  void* expected = nullptr;
  if (!g_reserve.compare_exchange_strong(expected, block)) unmap_reserve(block);
}

bool reserve_held() noexcept { return g_reserve.load() != nullptr; }

void after_call() noexcept {
  note_call_ended();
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
