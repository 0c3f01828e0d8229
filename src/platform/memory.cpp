#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "platform/background.h"

namespace priceloom::memory {

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 20)) return std::to_string(bytes >> 20) + "MB";
  if (bytes >= (std::uint64_t{1} << 10)) return std::to_string(bytes >> 10) + "KB";
  return std::to_string(bytes) + "바이트";
}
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
// resident bytes right after memory was last returned (or at the lowest look since): the level
// growth beyond which a call's end walks the heap
std::size_t g_level = 0;
bool g_level_known = false;
// calls that ended since memory was last returned: memory they freed shows in no cheap look
std::atomic<bool> g_calls_since_trim{false};
std::atomic<std::int64_t> g_last_call_end{0};  // steady-clock ticks

// Resident bytes of this process, 0 when unknown. A read of one small proc file: walking the
// heap instead (mallinfo2) holds each arena's lock for as long as it has free chunks.
std::size_t resident_bytes() noexcept {
  int fd = -1;
  do {
    fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  char text[128];
  ssize_t got = -1;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

// The one walk: what the heap holds free goes back to the system, and the level is what stays.
// Only a walk in a quiet spell settles what calls freed: one on growth comes while a call's last
// buffers (its reply, its result kept until answered) or another call's memory are still held.
void trim_locked(bool quiet_spell) {
  if (quiet_spell) g_calls_since_trim = false;
  malloc_trim(0);
  g_level = resident_bytes();
  g_level_known = g_level != 0;
}

}  // namespace

void configure_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // the first look, which sets the level, is the idle thread's (start_idle_release)
}

bool release_free_memory(std::size_t slack) {
  std::unique_lock lock(g_trim_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is at it
  const std::size_t resident = resident_bytes();
  if (resident == 0) return false;
  if (g_level_known && resident <= g_level + slack) {
    g_level = std::min(g_level, resident);
    return false;
  }
  // the first look (what is resident may be memory already freed), or grown past the level: a
  // walk, whether or not it returns much, and the level is what stays (memory in use is not
  // walked again until it grows by as much once more)
  trim_locked(false);
  return true;
}

bool release_when_quiet(std::chrono::steady_clock::time_point now) {
  if (!g_calls_since_trim.load()) return false;
  const std::chrono::steady_clock::time_point quiet_since{std::chrono::steady_clock::duration(g_last_call_end.load())};
  if (now - quiet_since < kQuietSpell) return false;
  std::unique_lock lock(g_trim_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // what calls freed below the level, or took back from returned memory and freed again, shows
  // in no cheap look: one walk a quiet spell returns it
  trim_locked(true);
  return true;
}

void note_call_ended() noexcept {
  g_last_call_end = std::chrono::steady_clock::now().time_since_epoch().count();
  g_calls_since_trim = true;
}

void note_freed() noexcept { note_call_ended(); }

void start_idle_release() {
  static std::once_flag once;
  std::call_once(once, [] {
    // owned by the background owner, so it is stopped before the process's end destroys anything
    background::start("idle-memory", [](const background::Stop& stop) {
      // the first look sets the level: a call's end then walks the heap only once memory grew
      // well past it, not at the first call
      try {
        (void)release_free_memory();
      } catch (...) {
      }
      while (!stop.wait_for(std::chrono::seconds(1))) {
        try {
          // memory freed outside calls (results kept for paging expire), then what calls left
          if (!release_free_memory()) release_when_quiet();
        } catch (...) {
        }
        rearm_reserve();
      }
    });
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
    if (g_reserve_bytes.load() != 0 && !reserve_held()) {
      // memory ran out (the reserve was spent): what the call freed goes back whatever the look
      // would say, since resident memory need not show an address space that is full
      std::unique_lock lock(g_trim_mu, std::try_to_lock);
      if (lock.owns_lock()) trim_locked(false);
    } else {
      release_free_memory();
    }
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
