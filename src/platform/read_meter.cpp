/*
 * Meters the memory a parsed answer grows to while it is built, taking body budget for it in
 * steps. add raises the running total, and once that passes what is covered, grow takes more or
 * throws. The destructor gives back what is still held, unless keep_for_call or hand_over has
 * passed it on.
 */
#include "platform/read_meter.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/call_context.h"
#include "platform/http.h"

namespace priceloom::http {

namespace {

// "9.5MB", "239MB", "12KB": one decimal below ten units
std::string size_text(std::size_t bytes) {
  const auto unit = [&](double value, const char* name) {
    // From 9.95 up, one decimal would round to 10.0, so whole units are used.
    if (value >= 9.95) return std::to_string(static_cast<std::uint64_t>(value + 0.5)) + name;
    const auto tenths = static_cast<std::uint64_t>(value * 10 + 0.5);
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + name;
  };
  if (bytes >= (std::size_t{1} << 20)) return unit(static_cast<double>(bytes) / (1 << 20), "MB");
  if (bytes >= (std::size_t{1} << 10)) return unit(static_cast<double>(bytes) / (1 << 10), "KB");
  return std::to_string(bytes) + "바이트";
}

}  // namespace

void throw_too_large_to_read(std::size_t text_bytes, std::string detail) {
  throw ResponseTooLargeError("받은 응답이 너무 커서 읽지 못했어요(" + size_text(text_bytes) + ").", std::move(detail));
}

// The bound grows with the text but is at least kFloor; the zero test guards the division.
ReadMeter::ReadMeter(std::size_t text_bytes, std::size_t per_text_byte)
    : text_bytes_(text_bytes),
      bound_(std::max(kFloor, per_text_byte != 0 && text_bytes > kFloor / per_text_byte ? text_bytes * per_text_byte
                                                                                          : kFloor)),
      owner_(budget_owner()) {}

ReadMeter::~ReadMeter() { give_body_budget(held_, owner_); }

void ReadMeter::add(std::size_t bytes) {
  // A single request above the bound sets the total just past it, as adding could wrap round.
  built_ = bytes > bound_ ? bound_ + 1 : built_ + bytes;
  if (built_ > counted_) grow();
}

bool ReadMeter::try_add(std::size_t bytes) noexcept {
  try {
    add(bytes);
    return true;
  } catch (...) {
    // Kept for rethrow, since nothing may leave a noexcept function.
    failure_ = std::current_exception();
    return false;
  }
}

void ReadMeter::keep_for_call() {
  if (keep_taken_for_call(held_, owner_)) held_ = 0;
}

std::shared_ptr<const void> ReadMeter::hand_over() {
  auto hold = hold_taken_budget(held_, owner_);
  // Keeps the destructor from giving the same budget back twice.
  held_ = 0;
  return hold;
}

// Lowers only the total; budget already taken stays and covers later adds.
void ReadMeter::remove(std::size_t bytes) noexcept { built_ -= std::min(built_, bytes); }

void ReadMeter::rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
  throw_too_large_to_read(text_bytes_, "parsed answer over " + std::to_string(bound_) + " bytes");
}

void ReadMeter::grow() {
  if (built_ > bound_)
    throw_too_large_to_read(text_bytes_, "parsed answer over " + std::to_string(bound_) + " bytes");
  // the first step is free: what a small answer becomes is always admitted
  if (counted_ == 0) {
    counted_ = kSmallAnswerBytes;
    if (built_ <= counted_) return;
  }
  // Covers the shortfall plus kStep, so small adds do not each ask for budget.
  const std::size_t need = built_ - counted_ + kStep;
  if (!take_body_budget(need, owner_)) throw_budget_refusal(need, "what is read from an answer");
  // Counted only once granted, so a refusal leaves nothing extra to give back.
  held_ += need;
  counted_ += need;
}

}  // namespace priceloom::http
