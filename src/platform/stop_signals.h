#pragma once
// Stop signals: SIGTERM (what a client or a service manager sends to end a server), SIGINT
// (Ctrl-C at a terminal) and SIGHUP (the terminal went away) end the server as the end of its
// input does: every call in flight is answered, background work stops, and the process's own
// files go with it. Nothing runs in a signal handler: the signals are blocked in every thread
// and a thread of its own waits for them, then wakes the reader of the input.
//
//   int main() {
//     stop_signals::watch();  // before any other thread starts
//     stop_signals::StopInput buffer(STDIN_FILENO);
//     std::istream input(&buffer);
//     ... serve(input, ...) ...  // ends at the end of input or at a stop signal
//   }
#include <streambuf>
#include <vector>

namespace priceloom::stop_signals {

// Blocks the stop signals in the calling thread, and so in every thread it starts from now on,
// and starts the thread that waits for them. Call it first in main, before any other thread is
// started (a thread started earlier would take the signal's default action: the process killed
// with nothing tidied). The first signal wakes every StopInput; a second one, while the end is
// under way, ends the process at once with 128 + its number, its own files tidied first (see
// background::leave_at_once). Once only; later calls do nothing.
void watch();

// The stop signal that came (SIGTERM, ...), 0 while none did.
int received();

// What a StopInput waits on beside its input: readable once the first stop signal came; -1
// before watch().
int wake_fd();

// A stream buffer over a file descriptor (standard input) that ends as at the end of the input
// once `wake` is readable (by default, once a stop signal came): a read waiting for input is
// woken. What it read before is still handed out; nothing is read after.
class StopInput : public std::streambuf {
 public:
  explicit StopInput(int fd, int wake = wake_fd(), std::size_t buffer_bytes = std::size_t{1} << 16);

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int wake_;
  std::vector<char> buffer_;
  bool ended_ = false;
};

}  // namespace priceloom::stop_signals
