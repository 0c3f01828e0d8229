#include "platform/background.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/call_context.h"
#include "platform/log.h"

namespace priceloom::background {

namespace {

struct Task {
  std::string name;
  CallContext context;  // cancelled when stopping begins; the task's thread runs under it
  std::thread thread;
  bool done = false;  // guarded by the owner's mutex
};

struct Owner {
  std::mutex mu;
  std::condition_variable changed;  // a task returned, or stopping began
  std::list<std::unique_ptr<Task>> tasks;
  std::atomic<bool> stopping{false};

  std::mutex tidy_mu;  // held while tidy-ups run, so none is dropped halfway through
  std::map<std::uint64_t, std::function<void()>> tidy;
  std::uint64_t next_tidy = 0;

  // Joins the threads of the tasks that returned. A returned task touches nothing of the owner
  // after it said so, so the join only waits for its thread to wind down.
  void reap_locked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!(*it)->done) {
        ++it;
        continue;
      }
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = tasks.erase(it);
    }
  }

  bool all_done_locked() const {
    for (const auto& task : tasks)
      if (!task->done) return false;
    return true;
  }
};

// Never destroyed: a task still running when the process leaves keeps its record, and the
// mutexes stay usable to the very end.
Owner& owner() {
  static Owner& o = *new Owner;
  return o;
}

void run(Task& task, std::function<void(const Stop&)> work) {
  {
    CallScope scope(&task.context);
    try {
      work(Stop{});
    } catch (const std::exception& e) {
      log::warning("background work " + task.name + " failed: " + e.what());
    } catch (...) {
      log::warning("background work " + task.name + " failed");
    }
    work = nullptr;  // what it holds goes now, while the owner still waits for it
  }
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  task.done = true;
  o.changed.notify_all();
}

}  // namespace

bool Stop::requested() const { return owner().stopping.load(); }

bool Stop::wait_for(std::chrono::milliseconds period) const {
  Owner& o = owner();
  std::unique_lock lock(o.mu);
  return o.changed.wait_for(lock, period, [&] { return o.stopping.load(); });
}

bool start(std::string_view name, std::function<void(const Stop&)> work) {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  o.reap_locked();
  if (o.stopping.load()) return false;
  auto task = std::make_unique<Task>();
  task->name = std::string(name);
  Task& ref = *task;
  try {
    ref.thread = std::thread([&ref, work = std::move(work)]() mutable { run(ref, std::move(work)); });
  } catch (const std::system_error& e) {
    log::warning("cannot start background work " + ref.name + ": " + e.what());
    return false;
  }
  o.tasks.push_back(std::move(task));
  return true;
}

std::size_t running() {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  std::size_t n = 0;
  for (const auto& task : o.tasks)
    if (!task->done) ++n;
  return n;
}

bool stop_all(std::chrono::milliseconds bound) {
  Owner& o = owner();
  std::unique_lock lock(o.mu);
  o.stopping = true;
  for (const auto& task : o.tasks) task->context.cancel();
  o.changed.notify_all();
  const bool all = o.changed.wait_for(lock, bound, [&] { return o.all_done_locked(); });
  o.reap_locked();
  return all;
}

Tidy::Tidy(std::function<void()> tidy) {
  Owner& o = owner();
  std::lock_guard lock(o.tidy_mu);
  id_ = ++o.next_tidy;
  o.tidy.emplace(id_, std::move(tidy));
}

Tidy::~Tidy() {
  Owner& o = owner();
  std::lock_guard lock(o.tidy_mu);
  o.tidy.erase(id_);
}

void leave_now(int status) {
  try {
    std::cout.flush();
  } catch (...) {
  }
  std::fflush(stdout);
  leave_at_once(status);
}

void leave_at_once(int status) {
  Owner& o = owner();
  {
    std::lock_guard lock(o.tidy_mu);
    // the latest first, as exit handlers run: a file written into a folder is gone before the folder
    for (auto it = o.tidy.rbegin(); it != o.tidy.rend(); ++it) {
      try {
        it->second();
      } catch (...) {
      }
    }
  }
  std::_Exit(status);
}

int finish(int status, std::chrono::milliseconds bound) {
  if (stop_all(bound)) return status;
  std::string names;
  for (const std::string& name : testing::running_names()) names += (names.empty() ? "" : ", ") + name;
  log::warning("leaving without waiting further for background work: " + names);
  leave_now(status);
}

namespace testing {

void reopen() {
  Owner& o = owner();
  std::unique_lock lock(o.mu);
  o.changed.wait(lock, [&] { return o.all_done_locked(); });
  o.reap_locked();
  o.stopping = false;
}

std::vector<std::string> running_names() {
  Owner& o = owner();
  std::lock_guard lock(o.mu);
  std::vector<std::string> names;
  for (const auto& task : o.tasks)
    if (!task->done) names.push_back(task->name);
  return names;
}

}  // namespace testing

}  // namespace priceloom::background
