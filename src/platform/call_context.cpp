#include "platform/call_context.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/memory.h"

namespace priceloom {

namespace {
thread_local CallContext* t_current = nullptr;
thread_local std::size_t t_stops_seen = 0;
}  // namespace

std::size_t stops_seen_on_this_thread() { return t_stops_seen; }

namespace {
std::atomic<std::uint64_t> g_last_call_id{0};

// "(16MB)"; empty for 0 (not known)
std::string size_in_parentheses(std::size_t bytes) { return bytes == 0 ? std::string() : "(" + memory::size_text(bytes) + ")"; }
}  // namespace

CallContext::CallContext(std::chrono::milliseconds budget) : id_(++g_last_call_id), budget_(budget) {
  if (budget.count() > 0) {
    const auto now = Clock::now();
    deadline_ = now + budget;
    stop_at_ = now + budget - wrap_up_time(budget);
  }
}

void CallContext::give_way(std::size_t bytes) { gave_way_.store(bytes + 1); }

std::optional<std::size_t> CallContext::take_gave_way() {
  const std::size_t noted = gave_way_.exchange(0);
  if (noted == 0) return std::nullopt;
  return noted - 1;
}

void CallContext::keep_until_answered(std::shared_ptr<const void> hold) {
  std::shared_ptr<const void> old;
  std::lock_guard lock(mu_);
  old.swap(kept_);
  kept_ = std::move(hold);
}

void CallContext::release_kept() {
  std::shared_ptr<const void> old;
  std::lock_guard lock(mu_);
  old.swap(kept_);
}

void CallContext::waiting_for_memory(bool waiting, std::size_t budget_bytes) noexcept {
  if (waiting) {
    if (budget_bytes) memory_budget_.store(budget_bytes);
    ++memory_waits_;
  } else {
    // noted before the count drops, so the stop is never seen as no wait at all
    if (stopped()) stopped_waiting_for_memory_.store(true);
    --memory_waits_;
  }
  if (!memory_wait_sink_) return;
  try {
    memory_wait_sink_(waiting);
  } catch (...) {
    // the call just keeps its place
  }
}

void CallContext::waiting_for_place(bool waiting, int limit, const char* setting) noexcept {
  if (waiting) {
    place_limit_.store(limit);
    place_setting_.store(setting);
  }
  places_changed(waiting ? 1 : -1, 0);
}

void CallContext::holding_place(bool holding) noexcept { places_changed(0, holding ? 1 : -1); }

// Time is counted up to the deadline only: what a thread does after it is not the call's.
void CallContext::places_changed(int waits, int held) noexcept {
  std::lock_guard lock(places_mu_);
  const auto now = deadline_ ? std::min(Clock::now(), *deadline_) : Clock::now();
  if (places_held_ > 0)
    held_place_ += now - places_since_;
  else if (place_waits_ > 0)
    waited_for_place_ += now - places_since_;
  places_since_ = now;
  place_waits_ += waits;
  places_held_ += held;
}

std::pair<CallContext::Clock::duration, CallContext::Clock::duration> CallContext::place_times() const {
  std::lock_guard lock(places_mu_);
  auto waited = waited_for_place_;
  auto held = held_place_;
  const auto now = deadline_ ? std::min(Clock::now(), *deadline_) : Clock::now();
  if (places_held_ > 0)
    held += now - places_since_;
  else if (place_waits_ > 0)
    waited += now - places_since_;
  return {waited, held};
}

// The rule for a call whose requests both waited for places and were out: the wait is named when
// it took longer than the requests it had out (a fan-out whose own requests hold every place
// waits beside them and is no such call).
bool CallContext::held_up_by_request_cap() const {
  const auto [waited, held] = place_times();
  return waited > Clock::duration::zero() && waited > held;
}

void CallContext::enter_line(std::size_t running) noexcept {
  ahead_in_line_.store(running);
  in_line_.store(true);
}

void CallContext::start_running() noexcept {
  started_at_.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()));
}

// The rule for a call that waited in line and then ran: the line is named when it took the
// larger share of the time the call had until it stopped (its deadline, or now when asked
// before it); a call that never started waited all of its time.
bool CallContext::held_up_in_line() const {
  if (!in_line_.load() || !deadline_) return false;
  const Clock::rep started = started_at_.load();
  if (started == 0) return true;
  const Clock::time_point start{Clock::duration{started}};
  const Clock::time_point arrived = *deadline_ - budget_;
  const Clock::time_point end = std::min(Clock::now(), *deadline_);
  return start - arrived > end - start;
}

std::chrono::milliseconds CallContext::wrap_up_time(std::chrono::milliseconds budget) {
  // a tenth of the budget, between 0.5 and 5 seconds, and never more than a fifth of it
  auto wrap = std::clamp(budget / 10, std::chrono::milliseconds{500}, std::chrono::milliseconds{5000});
  return std::min(wrap, budget / 5);
}

void CallContext::note_skipped(const std::string* name) {
  std::lock_guard lock(mu_);
  // a code left out of several phases is one thing to ask again
  if (name && std::find(skipped_names_.begin(), skipped_names_.end(), *name) != skipped_names_.end()) return;
  ++skipped_;
  if (name && skipped_names_.size() < kMaxSkippedNames) skipped_names_.push_back(*name);
}

void CallContext::note_missing_library(const std::string& text) {
  {
    std::lock_guard lock(missing_mu_);
    if (std::find(missing_libraries_.begin(), missing_libraries_.end(), text) == missing_libraries_.end())
      missing_libraries_.push_back(text);
  }
  ++missing_library_notes_;
}

std::vector<std::string> CallContext::missing_libraries() const {
  std::lock_guard lock(missing_mu_);
  return missing_libraries_;
}

std::size_t CallContext::skipped_count() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

std::size_t CallContext::pieces_done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::size_t CallContext::pieces_skipped() const {
  std::lock_guard lock(mu_);
  return done_skipped_;
}

std::vector<std::string> CallContext::skipped_names() const {
  std::lock_guard lock(mu_);
  return skipped_names_;
}

void CallContext::check() {
  if (!stopped()) return;
  cut_short_.store(true);
  ++t_stops_seen;
  throw CallStoppedError(stop_message());
}

std::optional<std::chrono::milliseconds> CallContext::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

std::string CallContext::stop_message() const {
  if (input_closed())
    return "클라이언트가 입력을 닫아 서버가 끝나는 중이라 이 요청을 끝까지 처리하지 못했어요. 다시 연결한 뒤 요청해 "
           "주세요.";
  if (cancelled()) return "요청이 취소되어 작업을 멈췄어요.";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget_).count();
  const std::string over = "조회가 제한 시간(" + std::to_string(seconds) + "초) 안에 끝나지 않아 작업을 멈췄어요. ";
  // the time went by waiting its turn behind other calls: the source did not have it
  if (held_up_in_line()) {
    const std::size_t ahead = ahead_in_line_.load();
    const std::string others =
        "먼저 실행 중인 다른 조회" + (ahead ? " " + std::to_string(ahead) + "건이" : std::string("들이")) + " 끝나기를 기다리느라 ";
    const std::string advice = " 동시에 하는 조회를 줄이거나 잠시 후 다시 시도해 주세요.";
    if (started_at_.load() == 0)
      return over + others + "차례가 오지 않아 이 조회는 시작하지도 못했어요(데이터 출처에는 요청하지 않았어요)." + advice;
    return over + others + "제한 시간의 대부분을 차례를 기다리며 보내, 조회는 남은 시간 동안만 할 수 있었어요." + advice;
  }
  // the time went by waiting for memory inside the program: the source is not to blame
  if (held_up_by_memory())
    return over + "응답을 담을 메모리 한도" + size_in_parentheses(memory_budget_.load()) +
           "가 차서 자리가 나기를 기다리던 중이었어요. 동시에 하는 조회를 줄이거나 PRICELOOM_HTTP_BODY_BUDGET_MB 값을 "
           "더 크게 올린 뒤 다시 시도해 주세요.";
  // its requests waited for a place among the program's requests in flight to the source, all
  // held by other calls' requests: it had nothing before the source as it stopped
  if (held_up_by_request_cap()) {
    const int limit = place_limit_.load();
    const char* setting = place_setting_.load();
    const bool sent = place_times().second > Clock::duration::zero();
    return over + "같은 데이터 출처로 한 번에 보내는 요청 수 한도" +
           (limit > 0 ? "(" + std::to_string(limit) + "개" + (setting ? ", " + std::string(setting) : std::string()) + ")"
                      : std::string()) +
           "가 다른 조회들의 요청으로 차 있어, " +
           (sent ? "이 조회는 시간의 대부분을 요청을 보낼 차례를 기다리며 보냈어요."
                 : "이 조회의 요청은 보내지도 못한 채 차례를 기다리던 중이었어요.") +
           " 동시에 하는 조회를 줄이거나 잠시 후 다시 시도해 주세요.";
  }
  return over + "데이터 출처의 응답이 느린 것 같아요. 종목 수나 기간을 줄이거나 잠시 후 다시 시도해 주세요.";
}

void CallContext::set_progress_sink(ProgressSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

bool CallContext::reports_progress() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(sink_) && !progress_ended_;
}

void CallContext::end_progress() {
  std::lock_guard lock(mu_);
  progress_ended_ = true;
}

std::string CallContext::done_text_locked() const {
  std::string text = std::to_string(done_ - done_skipped_) + "/" + std::to_string(total_) + "건 조회 완료";
  if (done_skipped_ > 0) text += ", " + std::to_string(done_skipped_) + "건은 시간이 모자라 건너뜀";
  return text;
}

void CallContext::add_work(std::size_t items) {
  fans_out_.store(true);
  std::lock_guard lock(mu_);
  total_ += items;
}

void CallContext::work_done(std::size_t items, bool skipped) {
  std::lock_guard lock(mu_);
  done_ += items;
  if (skipped) done_skipped_ += items;
  if (!sink_ || progress_ended_ || cancelled()) return;  // a cancelled or answered call sends nothing more
  if (Clock::now() - last_time_ < kMinProgressGap && done_ < total_) return;
  if (static_cast<double>(done_) <= last_sent_) return;
  send_locked(static_cast<double>(done_), done_text_locked());
}

void CallContext::heartbeat() {
  std::lock_guard lock(mu_);
  if (!sink_ || progress_ended_ || cancelled() || Clock::now() - last_time_ < kHeartbeatGap) return;
  const double done = static_cast<double>(done_);
  // Progress must rise with every notification: while no piece finishes, creep towards the
  // next whole step without reaching it.
  double progress = done > last_sent_ ? done : last_sent_ + (std::floor(last_sent_) + 1 - last_sent_) / 2;
  std::string message = total_ ? "조회 중… " + done_text_locked() : std::string("조회 중…");
  send_locked(progress, message);
}

void CallContext::finish_progress() {
  std::lock_guard lock(mu_);
  if (!sink_ || progress_ended_ || cancelled() || last_sent_ < 0) return;
  if (last_total_ > 0 && last_sent_ == last_total_) return;  // the last note already says done
  const double end = std::max({static_cast<double>(total_), last_total_, std::floor(last_sent_) + 1});
  last_total_ = end;
  last_sent_ = end;
  last_time_ = Clock::now();
  try {
    sink_(end, end, done_skipped_ > 0 ? "부분 완료: " + done_text_locked() : std::string("완료"));
  } catch (...) {
  }
}

void CallContext::send_locked(double progress, const std::string& message) {
  last_sent_ = progress;
  last_time_ = Clock::now();
  // The total is the work known so far; it only rises, and never sits below the progress. While
  // the call is past the work it knows (putting the result together, or a phase not yet
  // counted) no total is sent.
  std::optional<double> total;
  const double known = std::max(static_cast<double>(total_), last_total_);
  if (known >= progress && total_ > 0) {
    total = known;
    last_total_ = known;
  }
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

void pause_for_current_call(std::chrono::steady_clock::duration pause) {
  const auto resume = std::chrono::steady_clock::now() + pause;
  for (;;) {
    check_current_call();
    const auto now = std::chrono::steady_clock::now();
    if (now >= resume) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), resume - now));
  }
}

bool current_call_cut_short() { return t_current && t_current->cut_short(); }

void note_missing_library_on_call(const std::string& text) noexcept {
  if (!t_current) return;
  try {
    t_current->note_missing_library(text);
  } catch (...) {
    // no memory for the note: the failure it goes with is on its way all the same
  }
}

std::size_t current_call_missing_library_notes() noexcept {
  return t_current ? t_current->missing_library_notes() : 0;
}

}  // namespace priceloom
