#include "platform/call_context.h"

#include <cmath>

namespace priceloom {

namespace {
thread_local CallContext* t_current = nullptr;
}  // namespace

CallContext::CallContext(std::chrono::milliseconds budget) : budget_(budget) {
  if (budget.count() > 0) deadline_ = Clock::now() + budget;
}

void CallContext::check() {
  if (!stopped()) return;
  cut_short_.store(true);
  throw CallStoppedError(stop_message());
}

std::optional<std::chrono::milliseconds> CallContext::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

std::string CallContext::stop_message() const {
  if (cancelled()) return "요청이 취소되어 작업을 멈췄어요.";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget_).count();
  return "조회가 제한 시간(" + std::to_string(seconds) +
         "초) 안에 끝나지 않아 작업을 멈췄어요. 데이터 출처의 응답이 느린 것 같아요. 종목 수나 기간을 줄이거나 "
         "잠시 후 다시 시도해 주세요.";
}

void CallContext::set_progress_sink(ProgressSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

bool CallContext::reports_progress() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(sink_);
}

void CallContext::add_work(std::size_t items) {
  std::lock_guard lock(mu_);
  total_ += items;
}

void CallContext::work_done(std::size_t items) {
  std::lock_guard lock(mu_);
  done_ += items;
  if (!sink_ || cancelled()) return;  // a cancelled call sends nothing more
  if (Clock::now() - last_time_ < kMinProgressGap && done_ < total_) return;
  if (static_cast<double>(done_) <= last_sent_) return;
  send_locked(static_cast<double>(done_), std::to_string(done_) + "/" + std::to_string(total_) + "건 조회 완료");
}

void CallContext::heartbeat() {
  std::lock_guard lock(mu_);
  if (!sink_ || cancelled() || Clock::now() - last_time_ < kHeartbeatGap) return;
  const double done = static_cast<double>(done_);
  // Progress must rise with every notification: while no piece finishes, creep towards the
  // next whole step without reaching it.
  double progress = done > last_sent_ ? done : last_sent_ + (std::floor(last_sent_) + 1 - last_sent_) / 2;
  std::string message = total_ ? "조회 중… " + std::to_string(done_) + "/" + std::to_string(total_) + "건 완료"
                               : std::string("조회 중…");
  send_locked(progress, message);
}

void CallContext::send_locked(double progress, const std::string& message) {
  last_sent_ = progress;
  last_time_ = Clock::now();
  // one step more than the pieces: putting the result together comes last, so progress never
  // reaches the total before the reply
  std::optional<double> total;
  if (total_) total = static_cast<double>(total_ + 1);
  try {
    sink_(progress, total, message);
  } catch (...) {
    // a progress note that cannot be written never fails the call
  }
}

CallContext* current_call() { return t_current; }

CallScope::CallScope(CallContext* context) : previous_(t_current) { t_current = context; }
CallScope::~CallScope() { t_current = previous_; }

void check_current_call() {
  if (t_current) t_current->check();
}

bool current_call_cut_short() { return t_current && t_current->cut_short(); }

}  // namespace priceloom
