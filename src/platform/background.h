#pragma once
// Work that runs beside the calls on threads of its own (new-version look-ups, memory handed
// back while idle, libraries loaded ahead of their first use) belongs to one owner here, so the
// process can end cleanly: at the end every such thread is told to stop, its web requests are
// cut off, and it is waited for a short while. One still running after that keeps the process
// from destroying what it uses: the process then leaves without destructors, once its output is
// flushed and its tidy-up (kept pages, half-written temporaries) is done.
//
//   background::start("idle-memory", [](const background::Stop& stop) {
//     while (!stop.wait_for(std::chrono::seconds(1))) hand_back_memory();
//   });
//   ...
//   return background::finish(status);  // at the end of the server's run
//
// A task runs with a call context of its own installed (see call_context.h): the request
// function, the transport and parallel_map see it cancelled once stopping begins, so a slow
// look-up ends within a tenth of a second instead of at its time-out. A task that waits should
// wait through Stop::wait_for (or look at Stop::requested), never sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace priceloom::background {

class Stop {
 public:
  // Whether the process is ending and the task should return.
  bool requested() const;
  // Waits `period` unless stopping begins first; true when it did.
  bool wait_for(std::chrono::milliseconds period) const;
};

// Runs `task` on a thread of its own, owned here until it returns. false when it was not
// started: stopping has begun, or no thread could be had. An exception leaving the task is
// logged and ends it. `name` shows in the log when the task holds up the end.
bool start(std::string_view name, std::function<void(const Stop&)> task);

// Tasks started and not yet returned.
std::size_t running();

// Asks every task to stop, cancels the web requests they are in, and waits up to `bound` for
// them to return; the threads of those that did are joined. No task starts afterwards. true when
// none is left running.
inline constexpr std::chrono::milliseconds kStopBound{500};
bool stop_all(std::chrono::milliseconds bound = kStopBound);

// Tidy-up the process owes however it ends (its own files that must not be left behind),
// registered for as long as this object lives. Run by leave_now, the latest registered first;
// on an ordinary end the owner
// does the same in its destructor. `tidy` must be quick, must not throw, and must not make or
// drop a Tidy.
class Tidy {
 public:
  explicit Tidy(std::function<void()> tidy);
  ~Tidy();
  Tidy(const Tidy&) = delete;
  Tidy& operator=(const Tidy&) = delete;

 private:
  std::uint64_t id_;
};

// Ends the process at once with `status`: standard output flushed, every registered tidy-up
// run, then no destructor and no exit handler (threads still running keep what they use to the
// end). Call it where no other thread can be writing to standard output.
[[noreturn]] void leave_now(int status);

// The same from any thread, while other threads may be writing: standard output is left as it
// is (what was flushed is out; a reply being written may be cut short), every registered tidy-up
// run, then the process ends with `status`. For a second stop signal while the end is under way.
[[noreturn]] void leave_at_once(int status);

// The end of the process's main work: stop_all(bound), then `status` back to the caller, whose
// return runs the destructors with no task left; or, with a task still running, leave_now(status).
int finish(int status, std::chrono::milliseconds bound = kStopBound);

namespace testing {
// Tasks may start again after stop_all (every earlier task must have returned).
void reopen();
// The names of the tasks still running.
std::vector<std::string> running_names();
}  // namespace testing

}  // namespace priceloom::background
