#pragma once
// The server's memory over a long day: a bounded number of allocator arenas, freed memory
// handed back to the system after large calls and once calls have been quiet for a moment, and
// a reserve that an allocation failure releases so that unwinding and the failure reply still
// find memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/json.h"

namespace priceloom::memory {

// A size as users read it, in its largest whole unit (rounded down): "16MB", "512KB", "100바이트".
std::string size_text(std::uint64_t bytes);

// Arenas bounded (each thread otherwise may get an arena of its own that keeps what it freed).
// Call first thing in main, before any thread starts. MALLOC_ARENA_MAX in the environment wins.
void configure_allocator();

// Hands the memory the allocator holds free back to the system when resident memory grew by more
// than `slack` bytes past the level it stayed at after memory was last returned (a cheap look;
// the heap is walked only then, and the level is then what stayed resident); true when it trimmed.
inline constexpr std::size_t kDefaultSlack = std::size_t{32} << 20;
bool release_free_memory(std::size_t slack = kDefaultSlack);

// A call ended (after_call notes it).
void note_call_ended() noexcept;
// Large memory was freed outside a call's end (results kept for paging expired or went to disk):
// returned once a quiet spell follows, as what a call freed is.
void note_freed() noexcept;
// Once calls ended (or memory was freed) and none ended for kQuietSpell before `now`, hands back
// what the allocator holds free, once for that quiet spell: memory a call freed without growing
// past the level (or took back from what was returned and freed again) shows in no cheap look;
// a walk on growth at a call's end leaves that spell's walk to come. true when it trimmed.
inline constexpr std::chrono::milliseconds kQuietSpell{1000};
bool release_when_quiet(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A background thread that takes the first look at resident memory (the level), then does both
// of the above and re-arms the reserve about once a second. Idempotent.
void start_idle_release();

// The reserve: `bytes` kept aside, and a new-handler that gives them back on the first failed
// allocation. A failure outside unwinding then fails as std::bad_alloc (the call stops and its
// frames unwind into the freed room); one met while unwinding (a destructor) is retried.
inline constexpr std::size_t kDefaultReserve = std::size_t{32} << 20;
void install_reserve(std::size_t bytes = kDefaultReserve);
// Takes the reserve again after it was spent (no-op while it is held or when memory is short).
void rearm_reserve() noexcept;
bool reserve_held() noexcept;

// After a call: noted for the quiet spell, the reserve taken again and large freed memory returned.
void after_call() noexcept;

// Destroys a JSON tree without allocating: the JSON library's own destructor moves the children
// of a container to a heap stack first, which fails (and terminates) when memory is out.
void discard(Json& value) noexcept;

// A tree being built, taken apart with discard when its scope is left by an exception (a
// std::bad_alloc while it grows would otherwise end in its destructor's own allocation).
// Declared after the tree, so that it runs before the tree's destructor.
class DiscardOnThrow {
 public:
  explicit DiscardOnThrow(Json& value) noexcept : value_(value), uncaught_(std::uncaught_exceptions()) {}
  ~DiscardOnThrow() {
    if (std::uncaught_exceptions() > uncaught_) discard(value_);
  }
  DiscardOnThrow(const DiscardOnThrow&) = delete;
  DiscardOnThrow& operator=(const DiscardOnThrow&) = delete;

 private:
  Json& value_;
  int uncaught_;
};

}  // namespace priceloom::memory
