#pragma once
// What one tool call carries down into its work: a cancel flag, an overall deadline and a
// progress sink. The framework installs it on the call's thread; the fan-out hands it to its
// workers and the request function checks it before each request, so a cancelled or overdue
// call starts no new source request.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace priceloom {

namespace detail {
// HandingBack scopes open on this thread
inline thread_local int handing_back = 0;
}  // namespace detail

// Work of a call that was cancelled or ran past its deadline was stopped.
PRICELOOM_ERROR_CLASS(CallStoppedError, CancelledError, "CancelledError");

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;
  // progress (rising), total (when known), a short Korean message
  using ProgressSink = std::function<void(double, std::optional<double>, const std::string&)>;

  // `budget` zero: no deadline
  explicit CallContext(std::chrono::milliseconds budget = std::chrono::milliseconds{0});
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // The client closed its input and the server is ending: the work stops as on a cancel, and
  // the call is answered saying so (nobody cancelled it).
  void end_of_input() {
    input_closed_.store(true);
    cancelled_.store(true);
  }
  bool input_closed() const { return input_closed_.load(); }
  // Past the deadline: the framework answers for the call.
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // Cancelled, or past the deadline; a call that fans out stops a little earlier, so what its
  // pieces did can still be handed back as a partial result.
  bool stopped() const {
    return cancelled() || expired() ||
           (fans_out_.load() && stop_at_ && detail::handing_back == 0 && Clock::now() >= *stop_at_);
  }
  // Throws CallStoppedError when stopped, and remembers that work was cut short.
  void check();
  // Whether any work of the call was skipped because it stopped: its result is not whole.
  bool cut_short() const { return cut_short_.load(); }
  // Pieces of fan-outs that were never done because the call stopped: how many, and the first
  // ones by name where the pieces have one (a stock code, a ticker).
  void note_skipped(const std::string* name);
  std::size_t skipped_count() const;
  // Pieces of the outermost fan-outs that came to an end, whole or skipped (each piece counts
  // once per fan-out, however often its name repeats across phases).
  std::size_t pieces_done() const;
  std::size_t pieces_skipped() const;
  std::vector<std::string> skipped_names() const;
  // The tool's result was handed back as a partial one, naming what is missing.
  void set_answered_partially() { answered_partially_.store(true); }
  bool answered_partially() const { return answered_partially_.load(); }
  static constexpr std::size_t kMaxSkippedNames = 500;
  // A library loaded at first use was found missing while the call ran (`text`: what the user
  // reads, naming it and its package). Whatever step met it, the call's answer is not whole
  // unless it says so: the framework adds the text to a result that does not carry it. Each
  // distinct text once, in the order first noted.
  void note_missing_library(const std::string& text);
  std::vector<std::string> missing_libraries() const;
  // How often a missing library was noted so far, repeats included: work that compares it before
  // and after itself knows whether it met one.
  std::size_t missing_library_notes() const { return missing_library_notes_.load(); }
  // Time left before the deadline (nullopt: no deadline).
  std::optional<std::chrono::milliseconds> remaining() const;
  bool has_deadline() const { return deadline_.has_value(); }
  // Unique and rising in the order calls were made: a call's place in line for the memory budget.
  std::uint64_t id() const { return id_; }
  // The call's reads were refused so that older calls waiting for memory could go on (it held
  // `bytes` then, the refused read included); the framework runs it again once room comes.
  void give_way(std::size_t bytes);
  // the bytes of the last give_way, forgotten once read (nullopt: it did not give way)
  std::optional<std::size_t> take_gave_way();
  // Memory counted for the call's finished result: held until its reply is written, then let go.
  void keep_until_answered(std::shared_ptr<const void> hold);
  void release_kept();
  // Where the framework hears of the call's waits for memory: `true` as one of its threads
  // starts to wait for room in the memory budget, `false` as that thread goes on. The call's
  // place among the running calls is lent meanwhile. Set before the call runs.
  void set_memory_wait_sink(std::function<void(bool)> sink) { memory_wait_sink_ = std::move(sink); }
  // One of the call's threads starts (`true`) or ends (`false`) a wait for room in the memory
  // budget of `budget_bytes` (0: not known).
  void waiting_for_memory(bool waiting, std::size_t budget_bytes = 0) noexcept;
  // Whether one of its threads was waiting for room in the memory budget as the call stopped (or
  // waits now): what held the call up was the program's memory, not the source.
  bool held_up_by_memory() const { return memory_waits_.load() > 0 || stopped_waiting_for_memory_.load(); }
  // One of the call's threads starts (`true`) or ends (`false`) a wait for one of `limit` places
  // among the program's requests in flight (to a host, or to a source), a cap that `setting` (an
  // environment variable's name, or nullptr) governs.
  void waiting_for_place(bool waiting, int limit = 0, const char* setting = nullptr) noexcept;
  // One of its threads takes (`true`) or gives back (`false`) such a place: a request of its own
  // is out to the source meanwhile.
  void holding_place(bool holding) noexcept;
  // Whether, up to its deadline (or now), the call spent longer waiting for such places with no
  // request of its own out (the places held by other calls' requests: its source had nothing of
  // it) than with a request out.
  bool held_up_by_request_cap() const;
  // The framework puts the call in line for a place among the calls of its kind running at once,
  // behind `running` of them (0: not known), and then starts it (`start_running`). Its deadline
  // runs from its arrival, so time in line is the program's, not its source's.
  void enter_line(std::size_t running) noexcept;
  void start_running() noexcept;
  // Whether the call's time went to waiting in that line rather than to its work: it never
  // started, or it spent longer in line than running (up to now, or to its deadline).
  bool held_up_in_line() const;
  std::chrono::milliseconds budget() const { return budget_; }
  // The Korean text of a call stopped by a cancel or by its deadline.
  std::string stop_message() const;
  // Time kept at the end of the budget for handing back what was done.
  static std::chrono::milliseconds wrap_up_time(std::chrono::milliseconds budget);

  // Progress goes to `sink`; without one the calls below do nothing.
  void set_progress_sink(ProgressSink sink);
  bool reports_progress() const;
  // A fan-out of `items` pieces of work starts.
  void add_work(std::size_t items);
  // `items` pieces finished (sent at most every kMinProgressGap); `skipped`: left undone because
  // the call stopped (counted apart, so a note never says they were read).
  void work_done(std::size_t items = 1, bool skipped = false);
  // The call has its answer: a last note whose progress equals its total, when progress was sent.
  void finish_progress();
  // Sends a rising progress when nothing went out for kHeartbeatGap (the framework calls it
  // about every quarter second while the call runs).
  void heartbeat();
  // The call's reply is out: no progress note may follow it.
  void end_progress();

  static constexpr std::chrono::milliseconds kMinProgressGap{250};
  static constexpr std::chrono::milliseconds kHeartbeatGap{1000};

 private:
  void send_locked(double progress, const std::string& message);
  std::string done_text_locked() const;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> input_closed_{false};
  std::atomic<bool> cut_short_{false};
  std::atomic<bool> fans_out_{false};
  std::atomic<bool> answered_partially_{false};
  std::atomic<std::size_t> missing_library_notes_{0};
  std::atomic<std::size_t> gave_way_{0};  // bytes + 1; 0: not given way
  std::atomic<int> memory_waits_{0};       // its threads waiting for room in the memory budget now
  std::atomic<bool> stopped_waiting_for_memory_{false};
  std::atomic<std::size_t> memory_budget_{0};  // the budget its last wait for memory was for
  // its threads' request places: how many wait for one and hold one now, and the time (up to the
  // deadline) spent waiting with none held, and with one held, until `places_since_`
  void places_changed(int waits, int held) noexcept;
  std::pair<Clock::duration, Clock::duration> place_times() const;  // {waiting with none held, held}
  mutable std::mutex places_mu_;
  int place_waits_ = 0;
  int places_held_ = 0;
  Clock::duration waited_for_place_{0};
  Clock::duration held_place_{0};
  Clock::time_point places_since_{};
  std::atomic<int> place_limit_{0};               // the cap of its last wait for a place
  std::atomic<const char*> place_setting_{nullptr};
  std::atomic<bool> in_line_{false};             // put in line by the framework
  std::atomic<std::size_t> ahead_in_line_{0};     // calls running as it joined the line
  std::atomic<Clock::rep> started_at_{0};         // since the clock's epoch; 0: not started
  const std::uint64_t id_;
  std::chrono::milliseconds budget_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> stop_at_;
  mutable std::mutex mu_;
  std::shared_ptr<const void> kept_;
  ProgressSink sink_;
  std::function<void(bool)> memory_wait_sink_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t done_skipped_ = 0;  // of done_, the pieces skipped because the call stopped
  bool progress_ended_ = false;
  double last_sent_ = -1;
  double last_total_ = 0;  // the last total sent (0: none yet)
  Clock::time_point last_time_{};
  std::size_t skipped_ = 0;
  std::vector<std::string> skipped_names_;
  // apart from mu_: a library may be found missing by whatever runs under that lock
  mutable std::mutex missing_mu_;
  std::vector<std::string> missing_libraries_;
};

// Work on this thread that completes what a stopped fan-out hands back (the names of its rows):
// it may run in the time kept for handing back, up to the deadline itself.
class HandingBack {
 public:
  HandingBack() { ++detail::handing_back; }
  ~HandingBack() { --detail::handing_back; }
  HandingBack(const HandingBack&) = delete;
  HandingBack& operator=(const HandingBack&) = delete;
};

// The call context of this thread (nullptr outside a tool call).
CallContext* current_call();

// Installs a call context on this thread for its lifetime (nullptr: none).
class CallScope {
 public:
  explicit CallScope(CallContext* context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallContext* previous_;
};

// check() on the current call, if any.
void check_current_call();
// Waits `pause`, in short steps, each after check_current_call(): a call stopped or cancelled
// meanwhile ends the wait at once with CallStoppedError instead of sleeping it out.
void pause_for_current_call(std::chrono::steady_clock::duration pause);
// How many times a stopped call's check() threw on this thread (a piece of work that saw its
// call stop, whatever it made of it, is not whole).
std::size_t stops_seen_on_this_thread();
// Whether the current call's work was cut short (false outside a call).
bool current_call_cut_short();
// note_missing_library on the current call, if any (outside a call, such as the loading done
// in the background after `initialize`, nothing is noted). Never throws.
void note_missing_library_on_call(const std::string& text) noexcept;
// missing_library_notes of the current call (0 outside a call).
std::size_t current_call_missing_library_notes() noexcept;
// Whether the current call met a missing library: what it built then is kept for no later call,
// which would be served it without a word of the library.
inline bool current_call_met_missing_library() noexcept { return current_call_missing_library_notes() > 0; }

}  // namespace priceloom
