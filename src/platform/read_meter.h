#pragma once
// What a reader builds from an answer (a JSON or markup tree, rows, decoded text, a list of
// matches) takes many times the answer's bytes at worst, and a small compressed answer can be
// a large one. So it is bounded by a multiple of the text it is read from and, past a small
// first step, counted against the process budget of answers in memory (http::body_budget_bytes)
// while it is built. Past either the read fails with http::ResponseTooLargeError.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace priceloom::http {

// Throws the ResponseTooLargeError of an answer of `text_bytes` too large to read (what would be
// built from it passes its bound, or a markup text passes the parser's own limit). Its text names
// the answer and its size, not the bound of what is built from it, which tells a user nothing.
[[noreturn]] void throw_too_large_to_read(std::size_t text_bytes, std::string detail);

class ReadMeter {
 public:
  // A reader of `text_bytes` of text may build `per_text_byte` times as many bytes (at least
  // kFloor, so that small answers are never refused for their shape).
  static constexpr std::size_t kPerTextByte = 24;
  static constexpr std::size_t kFloor = std::size_t{64} << 20;

  explicit ReadMeter(std::size_t text_bytes, std::size_t per_text_byte = kPerTextByte);
  ~ReadMeter();  // gives back what it took from the budget
  ReadMeter(const ReadMeter&) = delete;
  ReadMeter& operator=(const ReadMeter&) = delete;

  // `bytes` more built; ResponseTooLargeError past the bound or without room in the budget
  void add(std::size_t bytes);
  // As add, for code that must not throw (called back from C): false when add would have
  // thrown; that error is kept for rethrow().
  bool try_add(std::size_t bytes) noexcept;
  // `bytes` built before were let go (a part handed on, a copy dropped); the budget taken stays
  // held for what is built next
  void remove(std::size_t bytes) noexcept;

  std::size_t built() const noexcept { return built_; }
  std::size_t bound() const noexcept { return bound_; }
  // a point to come back to: what was built after it is let go by rewind
  std::size_t mark() const noexcept { return built_; }
  void rewind(std::size_t mark) noexcept {
    if (mark < built_) built_ = mark;
  }

  // What was built is handed on whole (rows a call answers with): the budget taken for it stays
  // counted for the current call until the call is answered, instead of given back with the meter.
  void keep_for_call();
  // What was built lives on past the meter (a tree handed to its reader): the budget taken for
  // it stays counted until the returned hold is dropped (null when nothing was taken).
  std::shared_ptr<const void> hand_over();

  // the error try_add kept; throws it (a plain ResponseTooLargeError when none was kept)
  [[noreturn]] void rethrow() const;

 private:
  static constexpr std::size_t kStep = std::size_t{4} << 20;
  void grow();

  std::size_t text_bytes_;
  std::size_t bound_;
  std::size_t built_ = 0;
  std::size_t counted_ = 0;  // built bytes covered (the free first step and the budget taken)
  std::size_t held_ = 0;     // taken from the budget
  std::uint64_t owner_;      // the call it is counted for
  std::exception_ptr failure_;
};

}  // namespace priceloom::http
