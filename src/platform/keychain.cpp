#include "platform/keychain.h"

#include "platform/files.h"
#include "platform/secret_loader.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace priceloom {

void throw_keychain_error(std::string_view kind, std::string detail) {
  if (kind == "KeychainUnavailable") throw KeychainUnavailable("자격 증명 저장소(키체인)를 쓸 수 없어요.", detail);
  if (kind == "KeychainLocked") throw KeychainLocked("자격 증명 저장소(키체인)가 잠겨 있어요.", detail);
  if (kind == "KeychainAccessDenied") throw KeychainAccessDenied("자격 증명 저장소(키체인) 접근이 거부됐어요.", detail);
  if (kind == "KeychainTimeout") throw KeychainTimeout("자격 증명 저장소(키체인)가 제시간에 응답하지 않았어요.", detail);
  if (kind == "KeychainLibraryMissing") throw KeychainLibraryMissing(std::string(KEYCHAIN_LIBRARY_MISSING), detail);
  if (kind == "KeychainEntryMissing") throw KeychainEntryMissing("자격 증명 저장소(키체인)에 해당 항목이 없어요.", detail);
  throw KeychainError("자격 증명 저장소(키체인) 작업이 실패했어요.", detail);
}

namespace {

const secret_loader::Api& lib() { return secret_loader::api(); }

constexpr const char* kSchemaName = "io.priceloom.Keychain";
constexpr const char* kHomeAttribute = "priceloom_home";

SecretSchema make_schema(SecretSchemaFlags flags) {
  SecretSchema v{};
  v.name = kSchemaName;
  v.flags = flags;
  v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  v.attributes[2] = {kHomeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  v.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return v;
}

// items are created with the schema name stored on them
const SecretSchema* store_schema() {
  static const SecretSchema s = make_schema(SECRET_SCHEMA_NONE);
  return &s;
}

// searches also find the unmarked items of older builds (no schema name on them); each item
// found is then judged by all of its attributes
const SecretSchema* search_schema() {
  static const SecretSchema s = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &s;
}

// Cancels the call's GCancellable when the deadline passes.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(lib().g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) lib().g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    lib().g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }
  bool expired() const { return lib().g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The keychain error type name of a failed call.
std::string kind_of(const GError* error, const Deadline& deadline) {
  if (deadline.expired()) return "KeychainTimeout";
  if (!error) return "KeychainError";
  const std::string message = error->message ? error->message : "";
  if (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) return "KeychainLocked";
  if (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    return "KeychainUnavailable";
  }
  if (error->domain == lib().g_dbus_error_quark() &&
      (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)) {
    return "KeychainAccessDenied";
  }
  if (message.find("locked") != std::string::npos) return "KeychainLocked";
  // no session bus, no Secret Service on it, no default collection
  if (error->domain == lib().g_io_error_quark() || error->domain == lib().g_dbus_error_quark()) return "KeychainUnavailable";
  return "KeychainError";
}

// The object of an item is gone: another program removed it after the search found it.
bool vanished(const GError* error) {
  if (!error) return false;
  if (error->domain == lib().secret_error_get_quark()) return error->code == SECRET_ERROR_NO_SUCH_OBJECT;
  return error->domain == lib().g_dbus_error_quark() &&
         (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
          error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_UNKNOWN_PROPERTY);
}

// The typed error of a failed call. The detail names the step, the error's domain and code
// and its message (libsecret and D-Bus messages hold no secret or attribute value).
[[noreturn]] void raise(GError* error, const Deadline& deadline, std::string_view step) {
  const std::string kind = kind_of(error, deadline);
  std::string detail(step);
  if (error && !deadline.expired()) {
    const std::string message = error->message ? error->message : "";
    detail += ": " + std::string(lib().g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + " " + message;
  }
  if (error) lib().g_error_free(error);
  throw_keychain_error(kind, detail);
}

struct Attributes {
  // `user` nullopt: every user name of the service; `home` nullopt: no home attribute
  Attributes(std::string_view service, std::optional<std::string_view> user,
             std::optional<std::string_view> home = std::nullopt)
      : service_(service), user_(user.value_or("")), home_(home.value_or("")) {
    table = lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal);
    lib().g_hash_table_insert(table, const_cast<char*>("service"), service_.data());
    if (user) lib().g_hash_table_insert(table, const_cast<char*>("username"), user_.data());
    if (home) lib().g_hash_table_insert(table, const_cast<char*>(kHomeAttribute), home_.data());
  }
  ~Attributes() { lib().g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;

 private:
  std::string service_;
  std::string user_;
  std::string home_;
};

// Whose an item is, by its attributes: OtherHome is this program's item of another home.
enum class Owner { ThisHome, Unmarked, OtherHome, Other };

struct Ownership {
  Owner owner = Owner::Other;
  std::string home;  // the mark of an OtherHome item
};

Ownership owner_of(SecretItem* item, const std::string& mark) {
  GHashTable* attributes = lib().secret_item_get_attributes(item);
  if (!attributes) return {};
  std::optional<std::string> schema_name;
  std::optional<std::string> home;
  bool foreign_attribute = false;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  lib().g_hash_table_iter_init(&iter, attributes);
  while (lib().g_hash_table_iter_next(&iter, &key, &value)) {
    const std::string_view name(static_cast<const char*>(key));
    const char* text = static_cast<const char*>(value);
    if (name == "xdg:schema") {
      schema_name = text ? text : "";
    } else if (name == kHomeAttribute) {
      home = text ? text : "";
    } else if (name != "service" && name != "username") {
      foreign_attribute = true;  // another program's item
    }
  }
  lib().g_hash_table_unref(attributes);
  // the generic schema names no program (the Secret Service may give it to any plain item)
  if (schema_name == "org.freedesktop.Secret.Generic") schema_name.reset();
  if (foreign_attribute || (schema_name && *schema_name != kSchemaName)) return {};
  // what an older build wrote: only "service" and "username"
  if (!home) return {Owner::Unmarked, {}};
  if (!schema_name) return {};
  if (*home == mark) return {Owner::ThisHome, {}};
  // another spelling of this home's folder (a link to it made since) is this home
  if (!home->empty() && !mark.empty() && keychain_home_mark(*home) == mark) return {Owner::ThisHome, {}};
  return {Owner::OtherHome, *home};
}

// The items a search found (each holds a reference).
struct ItemList {
  std::vector<SecretItem*> items;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, {})) {}
  ItemList& operator=(ItemList&& other) noexcept {
    std::swap(items, other.items);
    return *this;
  }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    for (SecretItem* item : items) lib().g_object_unref(item);
  }
};

// Owned strv of object paths.
struct PathList {
  gchar** paths = nullptr;
  PathList() = default;
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;
  ~PathList() {
    if (paths) lib().g_strfreev(paths);
  }
};

// how many times a search that failed for a moment is made in all
constexpr int kSearchAttempts = 4;

class LibsecretKeychain : public Keychain {
 public:
  LibsecretKeychain(std::chrono::milliseconds deadline, std::string mark) : deadline_(deadline), mark_(std::move(mark)) {}

  std::optional<Secret> read(std::string_view service, std::string_view user, const AdoptRule& adopt) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    ItemList found = search_once(service, user, deadline);
    // this home's item first, else what an older build left, else an adopted one; the newest of several
    SecretItem* chosen = newest(found, Owner::ThisHome);
    if (!chosen) chosen = newest(found, Owner::Unmarked);
    if (!chosen) chosen = newest_adopted(found, adopt);
    if (!chosen) return std::nullopt;
    return load(chosen, deadline);
  }

  void write(std::string_view service, std::string_view user, const Secret& text, const AdoptRule& adopt) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    ItemList found = search_once(service, user, deadline);
    // only this home's own item is overwritten; unmarked items and those of other programs
    // stay as they are (a read prefers ours)
    SecretItem* own = newest(found, Owner::ThisHome);
    store(own, service, user, text, deadline);
    // a second item of this home (two writers at once) would shadow this one later
    for (SecretItem* item : found.items) {
      if (item != own && owner_of(item, mark_).owner == Owner::ThisHome) delete_item(item, deadline);
    }
    drop_adopted(found, adopt, deadline);
  }

  void remove(std::string_view service, std::string_view user, const AdoptRule& adopt) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    ItemList found = search_once(service, user, deadline);
    // this home's items, the unmarked one an older build wrote under this exact name, and
    // those of other homes the caller adopts
    bool any = false;
    for (SecretItem* item : found.items) {
      const Ownership whose = owner_of(item, mark_);
      if (whose.owner == Owner::Other) continue;
      if (whose.owner == Owner::OtherHome && !(adopt && adopt(whose.home))) continue;
      any = delete_item(item, deadline) || any;
    }
    if (!any) throw_keychain_error("KeychainEntryMissing", "remove: no such entry");
  }

  bool claim(std::string_view service, std::string_view user, const AdoptRule& adopt, bool unmarked) override {
    if (!adopt && !unmarked) return false;
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    ItemList found = search_once(service, user, deadline);
    bool claimed = false;
    if (!newest(found, Owner::ThisHome)) {
      // the item a read takes: an older build's before another home's
      if (SecretItem* older = unmarked ? newest(found, Owner::Unmarked) : nullptr) {
        if (!mark(older, service, user, deadline)) return false;  // gone meanwhile
      } else {
        SecretItem* taken = newest_adopted(found, adopt);
        if (!taken) return false;
        const std::optional<Secret> text = load(taken, deadline);
        if (!text) return false;  // gone meanwhile
        store(nullptr, service, user, *text, deadline);
      }
      claimed = true;
    }
    drop_adopted(found, adopt, deadline);
    return claimed;
  }

  std::vector<std::string> users(std::string_view service) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    ItemList found = search_once(service, std::nullopt, deadline);
    // attributes are readable on locked items too: nothing is unlocked
    std::vector<std::string> out;
    for (SecretItem* item : found.items) {
      if (owner_of(item, mark_).owner != Owner::ThisHome) continue;
      GHashTable* attributes = lib().secret_item_get_attributes(item);
      if (!attributes) continue;
      if (const auto* user = static_cast<const char*>(lib().g_hash_table_lookup(attributes, "username"))) out.emplace_back(user);
      lib().g_hash_table_unref(attributes);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  void check_writable() override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    SecretCollection* collection = nullptr;
    try {
      collection = writable_collection(svc, deadline);
    } catch (...) {
      lib().g_object_unref(svc);
      throw;
    }
    lib().g_object_unref(collection);
    lib().g_object_unref(svc);
  }

 private:
  [[noreturn]] static void locked(std::string_view step) { throw_keychain_error("KeychainLocked", std::string(step) + ": item is locked"); }

  SecretItem* newest(const ItemList& found, Owner owner) const {
    SecretItem* out = nullptr;
    for (SecretItem* item : found.items) {
      if (owner_of(item, mark_).owner != owner) continue;
      if (!out || lib().secret_item_get_modified(item) > lib().secret_item_get_modified(out)) out = item;
    }
    return out;
  }

  // the newest item of another home that `adopt` takes
  SecretItem* newest_adopted(const ItemList& found, const AdoptRule& adopt) const {
    if (!adopt) return nullptr;
    SecretItem* out = nullptr;
    for (SecretItem* item : found.items) {
      const Ownership whose = owner_of(item, mark_);
      if (whose.owner != Owner::OtherHome || !adopt(whose.home)) continue;
      if (!out || lib().secret_item_get_modified(item) > lib().secret_item_get_modified(out)) out = item;
    }
    return out;
  }

  // removes the other homes' items `adopt` takes (the name is this home's now)
  void drop_adopted(const ItemList& found, const AdoptRule& adopt, const Deadline& deadline) const {
    if (!adopt) return;
    for (SecretItem* item : found.items) {
      const Ownership whose = owner_of(item, mark_);
      if (whose.owner == Owner::OtherHome && adopt(whose.home)) delete_item(item, deadline);
    }
  }

  // the item's text; nullopt when it was removed meanwhile
  static std::optional<Secret> load(SecretItem* item, const Deadline& deadline) {
    if (lib().secret_item_get_locked(item)) locked("read");
    GError* error = nullptr;
    if (!lib().secret_item_load_secret_sync(item, deadline.get(), &error)) {
      if (vanished(error) && !deadline.expired()) {
        lib().g_error_free(error);
        return std::nullopt;
      }
      raise(error, deadline, "load secret");
    }
    SecretValue* value = lib().secret_item_get_secret(item);
    if (!value) locked("read");
    // the library's copy comes out as a password it wipes when freed; ours is a Secret from
    // the first byte on, with no plain string in between
    gsize length = 0;
    gchar* bytes = lib().secret_value_unref_to_password(value, &length);
    if (!bytes) return Secret();
    Secret out(bytes, length);
    lib().secret_password_free(bytes);
    return out;
  }

  // Gives an item without a mark this home's mark and the schema name, in one change of its
  // attributes: its text, label and place stay, and a failure leaves it as it was. False when
  // it was removed meanwhile.
  bool mark(SecretItem* item, std::string_view service, std::string_view user, const Deadline& deadline) const {
    if (lib().secret_item_get_locked(item)) locked("mark");
    Attributes attributes(service, user, mark_);
    GError* error = nullptr;
    if (lib().secret_item_set_attributes_sync(item, store_schema(), attributes.table, deadline.get(), &error)) return true;
    if (vanished(error) && !deadline.expired()) {
      lib().g_error_free(error);
      return false;
    }
    raise(error, deadline, "mark");
  }

  // overwrites `own`, or creates this home's item when it is null
  void store(SecretItem* own, std::string_view service, std::string_view user, const Secret& text,
             const Deadline& deadline) const {
    if (own && lib().secret_item_get_locked(own)) locked("write");
    SecretService* svc = connect(deadline);
    SecretValue* value = lib().secret_value_new(text.reveal().data(), static_cast<gssize>(text.reveal().size()), "text/plain");
    GError* error = nullptr;
    bool ok = false;
    std::string step;
    if (own) {
      ok = lib().secret_item_set_secret_sync(own, value, deadline.get(), &error);
      step = "set secret";
    } else {
      SecretCollection* collection = nullptr;
      try {
        collection = writable_collection(svc, deadline);
      } catch (...) {
        lib().secret_value_unref(value);
        lib().g_object_unref(svc);
        throw;
      }
      Attributes attributes(service, user, mark_);
      const std::string label = "PriceLoom " + std::string(service);
      SecretItem* item = lib().secret_item_create_sync(collection, store_schema(), attributes.table, label.c_str(), value,
                                                       SECRET_ITEM_CREATE_NONE, deadline.get(), &error);
      ok = item != nullptr;
      if (item) lib().g_object_unref(item);
      lib().g_object_unref(collection);
      step = "store";
    }
    lib().secret_value_unref(value);
    lib().g_object_unref(svc);
    if (!ok) raise(error, deadline, step);
  }

  // the default collection, unlocked: a store into a locked one would ask the user to unlock it
  static SecretCollection* writable_collection(SecretService* svc, const Deadline& deadline) {
    GError* error = nullptr;
    SecretCollection* collection =
        lib().secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
    if (!collection) {
      if (error) raise(error, deadline, "default collection");
      throw_keychain_error("KeychainUnavailable", "no default collection");
    }
    if (lib().secret_collection_get_locked(collection)) {
      lib().g_object_unref(collection);
      throw_keychain_error("KeychainLocked", "default collection is locked");
    }
    return collection;
  }

  static SecretService* connect(const Deadline& deadline) {
    GError* error = nullptr;
    SecretService* svc = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error);
    if (!svc) raise(error, deadline, "connect");
    return svc;
  }

  static ItemList search_once(std::string_view service, std::optional<std::string_view> user, const Deadline& deadline) {
    SecretService* svc = connect(deadline);
    try {
      ItemList found = search(svc, service, user, deadline);
      lib().g_object_unref(svc);
      return found;
    } catch (...) {
      lib().g_object_unref(svc);
      throw;
    }
  }

  // Every item with the attributes, locked or not, without unlocking anything. The items are
  // loaded one by one: one that another program removed after the search is left out. A search
  // that fails for a moment (the service busy with another client's change) is made again.
  static ItemList search(SecretService* svc, std::string_view service, std::optional<std::string_view> user,
                         const Deadline& deadline) {
    Attributes attributes(service, user);
    for (int attempt = 1;; ++attempt) {
      GError* error = nullptr;
      PathList unlocked;
      PathList locked_paths;
      if (!lib().secret_service_search_for_dbus_paths_sync(svc, search_schema(), attributes.table, deadline.get(),
                                                           &unlocked.paths, &locked_paths.paths, &error)) {
        const std::string kind = kind_of(error, deadline);
        if (attempt < kSearchAttempts && (kind == "KeychainUnavailable" || kind == "KeychainError")) {
          lib().g_error_free(error);
          std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
          continue;
        }
        raise(error, deadline, "search");
      }
      ItemList out;
      for (gchar** list : {unlocked.paths, locked_paths.paths}) {
        for (gchar** path = list; path && *path; ++path) {
          SecretItem* item = lib().secret_item_new_for_dbus_path_sync(svc, *path, SECRET_ITEM_NONE, deadline.get(), &error);
          if (item) {
            out.items.push_back(item);
          } else if (vanished(error) && !deadline.expired()) {
            lib().g_error_free(error);
            error = nullptr;
          } else {
            raise(error, deadline, "load item");
          }
        }
      }
      return out;
    }
  }

  // false when the item was removed meanwhile
  static bool delete_item(SecretItem* item, const Deadline& deadline) {
    if (lib().secret_item_get_locked(item)) locked("remove");
    GError* error = nullptr;
    if (lib().secret_item_delete_sync(item, deadline.get(), &error)) return true;
    if (vanished(error) && !deadline.expired()) {
      lib().g_error_free(error);
      return false;
    }
    raise(error, deadline, "delete");
  }

  std::chrono::milliseconds deadline_;
  std::string mark_;
  std::mutex mutex_;
};

}  // namespace

AdoptRule adopt_any() {
  return [](const std::string&) { return true; };
}

std::shared_ptr<Keychain> make_libsecret_keychain(std::chrono::milliseconds deadline, std::string home_mark) {
  return std::make_shared<LibsecretKeychain>(deadline, std::move(home_mark));
}

std::string keychain_home_mark(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(home, ec), ec);
  if (ec || full.empty()) full = std::filesystem::absolute(home, ec).lexically_normal();
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::shared_ptr<Keychain> keychain_for_home(const std::filesystem::path& home) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Keychain>> made;
  const std::string mark = keychain_home_mark(home);
  std::lock_guard lock(mutex);
  auto& slot = made[mark];
  if (!slot) slot = make_libsecret_keychain(std::chrono::seconds(10), mark);
  return slot;
}

std::shared_ptr<Keychain> default_keychain() {
  static const std::shared_ptr<Keychain> keychain = keychain_for_home(files::product_home());
  return keychain;
}

// --- MemoryKeychain ---

void MemoryKeychain::enter(KeychainOp op, std::string_view service, std::string_view user) {
  KeychainCall call{op, std::string(service), std::string(user)};
  std::function<void(const KeychainCall&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_call_;
  }
  if (hook) hook(call);
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  for (const auto& f : failures_) {
    if (f.op == op && (f.user.empty() || f.user == user)) throw_keychain_error(f.kind, "injected failure");
  }
}

std::optional<Secret> MemoryKeychain::read(std::string_view service, std::string_view user, const AdoptRule&) {
  enter(KeychainOp::Read, service, user);
  return peek(service, user);
}

void MemoryKeychain::write(std::string_view service, std::string_view user, const Secret& text, const AdoptRule&) {
  enter(KeychainOp::Write, service, user);
  std::lock_guard lock(mutex_);
  entries_[{std::string(service), std::string(user)}] = text;
}

void MemoryKeychain::remove(std::string_view service, std::string_view user, const AdoptRule&) {
  enter(KeychainOp::Remove, service, user);
  std::lock_guard lock(mutex_);
  if (entries_.erase({std::string(service), std::string(user)}) == 0) {
    throw_keychain_error("KeychainEntryMissing", "remove: no such entry");
  }
}

bool MemoryKeychain::claim(std::string_view, std::string_view, const AdoptRule&, bool) { return false; }

std::vector<std::string> MemoryKeychain::users(std::string_view service) {
  enter(KeychainOp::List, service, "");
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (key.first == service) out.push_back(key.second);  // the map keeps them sorted
  }
  return out;
}

void MemoryKeychain::check_writable() {
  enter(KeychainOp::Check, "", "");
  std::lock_guard lock(mutex_);
  for (const auto& f : failures_) {
    if (f.op == KeychainOp::Write && f.user.empty()) throw_keychain_error(f.kind, "injected failure");
  }
}

void MemoryKeychain::fail(KeychainOp op, std::string user, std::string kind) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, std::move(user), std::move(kind)});
}

void MemoryKeychain::fail_everything(std::string kind) {
  for (auto op : {KeychainOp::Read, KeychainOp::Write, KeychainOp::Remove, KeychainOp::List, KeychainOp::Check}) fail(op, {}, kind);
}

void MemoryKeychain::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void MemoryKeychain::set_before_call(std::function<void(const KeychainCall&)> hook) {
  std::lock_guard lock(mutex_);
  before_call_ = std::move(hook);
}

std::vector<KeychainCall> MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryKeychain::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::map<std::pair<std::string, std::string>, Secret> MemoryKeychain::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<Secret> MemoryKeychain::peek(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::put(std::string_view service, std::string_view user, std::string text) {
  std::lock_guard lock(mutex_);
  entries_[{std::string(service), std::string(user)}] = Secret(std::move(text));
}

}  // namespace priceloom
