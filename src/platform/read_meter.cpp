#include "platform/read_meter.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/call_context.h"
#include "platform/http.h"

namespace priceloom::http {

ReadMeter::ReadMeter(std::size_t text_bytes, std::size_t per_text_byte)
    : bound_(std::max(kFloor, per_text_byte != 0 && text_bytes > kFloor / per_text_byte ? text_bytes * per_text_byte
                                                                                          : kFloor)),
      owner_(budget_owner()) {}

ReadMeter::~ReadMeter() { give_body_budget(held_, owner_); }

void ReadMeter::add(std::size_t bytes) {
  built_ = bytes > bound_ ? bound_ + 1 : built_ + bytes;
  if (built_ > counted_) grow();
}

bool ReadMeter::try_add(std::size_t bytes) noexcept {
  try {
    add(bytes);
    return true;
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

void ReadMeter::keep_for_call() {
  CallContext* call = current_call();
  if (held_ == 0 || !call || call->id() != owner_) return;
  struct Hold {
    std::size_t bytes;
    std::uint64_t owner;
    ~Hold() { give_body_budget(bytes, owner); }
  };
  call->keep_until_answered(std::make_shared<const Hold>(held_, owner_));
  held_ = 0;
}

void ReadMeter::remove(std::size_t bytes) noexcept { built_ -= std::min(built_, bytes); }

void ReadMeter::rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
  throw ResponseTooLargeError("parsed answer over " + std::to_string(bound_) + " bytes",
                              "a reader would build more than its bound allows");
}

void ReadMeter::grow() {
  if (built_ > bound_)
    throw ResponseTooLargeError("parsed answer over " + std::to_string(bound_) + " bytes",
                                "a reader would build more than its bound allows");
  // the first step is free: what a small answer becomes is always admitted
  if (counted_ == 0) {
    counted_ = kSmallAnswerBytes;
    if (built_ <= counted_) return;
  }
  const std::size_t need = built_ - counted_ + kStep;
  if (!take_body_budget(need, owner_)) throw_budget_refusal(need, "what is read from an answer");
  held_ += need;
  counted_ += need;
}

}  // namespace priceloom::http
