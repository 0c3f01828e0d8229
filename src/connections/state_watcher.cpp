/*
 * Turns the connection state file into immutable snapshots that can be shared, and rebuilds one
 * only when the file may have changed. A poll compares the file's stat key with that of the last
 * read, rereads and cleans the content if needed, and builds a view on top of the previous one.
 * Epochs, for the whole view and per provider, carry over from view to view and rise when
 * something differs, so a caller can detect change by comparing numbers. One mutex guards the
 * watcher's state, while views already handed out are never altered.
 */
#include "connections/state_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace priceloom::connections {

namespace {

std::int64_t ns_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

StatKey key_of(const struct stat& st) {
  StatKey key;
  key.present = true;
  key.dev = static_cast<std::uint64_t>(st.st_dev);
  key.ino = static_cast<std::uint64_t>(st.st_ino);
  key.size = static_cast<std::int64_t>(st.st_size);
  key.mtime_ns = ns_of(st.st_mtim);
  key.ctime_ns = ns_of(st.st_ctim);
  return key;
}

// Pairs the parsed content with the stat key it was read under.
struct FileReading {
  StatKey key;
  StateFileReading state;
};

// The key and the content of one open file, so that the two always belong together.
FileReading read_capped(const fs::path& path, const ProviderRegistry& reg) {
  FileReading out;
  struct stat st {};  // st_mode stays 0 unless the opened file was inspected
  out.state = read_state_reading(path, &st, reg);
  // A file that was never opened, such as a missing one, leaves st_mode at 0, so the key then
  // comes from the path.
  out.key = st.st_mode != 0 ? key_of(st) : stat_key(path);
  return out;
}

// Expects a cleaned state: generation and lifecycle are read without checking that they exist. A
// provider without a record gets a default key with only is_public filled in.
ConnectionKey key_from(const Json& state, const std::string& provider, const ProviderRegistry& reg) {
  ConnectionKey key;
  key.is_public = reg.is_public(provider);
  const Json& providers = state["providers"];
  auto it = providers.find(provider);
  if (it == providers.end()) return key;
  const Json& rec = *it;
  key.generation = rec["generation"].get<std::int64_t>();
  key.lifecycle = rec["lifecycle"].get<std::string>();
  const Json& active = rec["active_profile"];
  // a profile this build does not know is kept in the file, never used
  if (active.is_string() && reg.require(provider).supports_profile(active.get_ref<const std::string&>())) {
    key.active_profile = active.get<std::string>();
    const Json& profile = rec["profiles"][*key.active_profile];
    const Json& ref = profile["credential_ref"];
    if (ref.is_string()) key.credential_ref = ref.get<std::string>();
    key.verified = profile["verified"].is_boolean() && profile["verified"].get<bool>();
  }
  return key;
}

const Json& all_off_ref() {
  // Static, so that capabilities() can return a reference for a provider the view does not hold.
  static const Json value = all_off_capabilities();
  return value;
}

const ConnectionKey& empty_key() {
  static const ConnectionKey key;
  return key;
}

}  // namespace

StatKey stat_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatKey{};
  return key_of(st);
}

// Cleans or migrates the state first; of_clean relies on that having been done.
std::shared_ptr<const StateView> StateView::build(const Json& state, const ProviderRegistry& reg,
                                                  const StateView* previous) {
  return of_clean(state_v2_from(std::optional<Json>(state), reg), reg, previous);
}

std::shared_ptr<const StateView> StateView::of_clean(Json clean, const ProviderRegistry& reg,
                                                     const StateView* previous, std::optional<std::string> unreadable) {
  auto view = std::make_shared<StateView>();
  // Only the address is kept, so the registry must outlive the view.
  view->reg_ = &reg;
  view->state_ = std::move(clean);
  view->mode_ = view->state_["data_source_mode"].get<std::string>();
  view->unreadable_ = std::move(unreadable);
  // The whole state is compared, so an edit that touches no provider key still raises the view's
  // epoch.
  bool changed = !previous || previous->state_ != view->state_ || previous->unreadable_ != view->unreadable_;
  for (const std::string& id : reg.ids()) {
    Entry entry;
    entry.key = key_from(view->state_, id, reg);
    entry.capabilities =
        entry.key.is_public ? provider_capabilities_v2(view->state_, id, reg) : all_off_capabilities();
    if (previous) {
      const Entry* before = previous->find(id);
      const bool moved = !before || before->key != entry.key;
      // A provider at epoch 3 goes to 4 when its key differs and stays at 3 otherwise; one absent
      // from the previous view starts at 0.
      entry.epoch = before ? before->epoch + (moved ? 1 : 0) : 0;
      changed = changed || moved;
    }
    view->providers_.emplace(id, std::move(entry));
  }
  view->epoch_ = previous ? previous->epoch_ + (changed ? 1 : 0) : 0;
  const Json& primary = view->state_["primary_provider"];
  // A primary that is not registered or not public leaves primary_ unset.
  if (primary.is_string()) {
    const Entry* entry = view->find(primary.get_ref<const std::string&>());
    if (entry && entry->key.is_public) view->primary_ = primary.get<std::string>();
  }
  return view;
}

const StateView::Entry* StateView::find(std::string_view provider) const {
  auto it = providers_.find(provider);
  return it == providers_.end() ? nullptr : &it->second;
}

const Json& StateView::capabilities(std::string_view provider) const {
  const Entry* entry = find(provider);
  return entry ? entry->capabilities : all_off_ref();
}

std::int64_t StateView::provider_generation(std::string_view provider) const {
  const Entry* entry = find(provider);
  // -1 marks a provider the registry did not list when the view was built.
  return entry ? entry->key.generation : -1;
}

const ConnectionKey& StateView::connection_key(std::string_view provider) const {
  const Entry* entry = find(provider);
  return entry ? entry->key : empty_key();
}

std::uint64_t StateView::provider_epoch(std::string_view provider) const {
  const Entry* entry = find(provider);
  return entry ? entry->epoch : 0;
}

StateWatcher::StateWatcher(Home home, const ProviderRegistry& reg, std::shared_ptr<const Clock> clock)
    : path_(state_path(home)), reg_(&reg), clock_(std::move(clock)) {}

std::int64_t StateWatcher::now_ns() const {
  const Instant now = clock_ ? clock_->now() : priceloom::clock().now();
  // The factor 1000 takes the clock's count as microseconds, to match the nanoseconds of ctime_ns.
  return static_cast<std::int64_t>(now.time_since_epoch().count()) * 1000;
}

std::shared_ptr<const StateView> StateWatcher::poll() {
  std::lock_guard lock(mu_);
  if (polled_) {
    const StatKey now = stat_key(path_);
    // A second write soon after the first can leave the same size and timestamps, so an equal key
    // is not trusted until the last change is STATE_SETTLE_NS old. A ctime ahead of the clock
    // gives a negative age and also forces a reread.
    const bool young = now.present && now_ns() - now.ctime_ns < STATE_SETTLE_NS;
    if (now == stat_ && !young) return view_;
  }
  FileReading reading = read_capped(path_, *reg_);
  ++reads_;
  // a file that is there but cannot be read holds the defaults and says so: no broker is
  // asked with a connection nobody could read, and no tool calls it "not connected"
  std::optional<std::string> unreadable;
  if (reading.state.problem) {
    unreadable = state_unreadable_text(path_, *reading.state.problem) +
                 " 파일을 고치거나 옮긴 뒤 다시 시도하세요. 그때까지 증권사 연결을 쓰지 않아요.";
  }
  // Once set it stays set, so a home that never had a state file is not reported as moved.
  seen_ = seen_ || reading.key.present;
  std::error_code ec;
  // the home folder itself went away under a running server (renamed or moved): its
  // connections are elsewhere now, not undone
  if (!unreadable && seen_ && !reading.key.present && !fs::exists(path_.parent_path(), ec) && !ec) {
    unreadable = "연결 상태 파일이 있던 자리에 없어요: " + path_.string() +
                 " (제품 홈 폴더가 옮겨졌거나 이름이 바뀌었어요). 옮긴 폴더를 PRICELOOM_HOME으로 지정해 서버를 다시 "
                 "시작하세요. 그때까지 증권사 연결을 쓰지 않아요.";
  }
  std::shared_ptr<const StateView> next =
      StateView::of_clean(state_v2_from(reading.state.parsed, *reg_), *reg_, view_.get(), std::move(unreadable));
  // the same content read again keeps the view (and so every epoch)
  if (!view_ || next->epoch() != view_->epoch()) view_ = std::move(next);
  // Stores the key taken with the content, not the earlier stat, so a write between the two is not
  // missed.
  stat_ = reading.key;
  polled_ = true;
  return view_;
}

// Returns the last polled view without looking at the file; poll() must have run for it to hold
// one.
std::shared_ptr<const StateView> StateWatcher::current() const {
  std::lock_guard lock(mu_);
  return view_;
}

std::uint64_t StateWatcher::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace priceloom::connections
