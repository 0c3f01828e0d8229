#include "platform/keychain.h"

#include "platform/files.h"
#include "platform/secret_loader.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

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

// the cast macros would call the type system of a library that is not linked
SecretItem* as_item(gpointer p) { return static_cast<SecretItem*>(p); }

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

// The typed error of a failed call. The detail names the step, the error's domain and code
// and its message (libsecret and D-Bus messages hold no secret or attribute value).
[[noreturn]] void raise(GError* error, const Deadline& deadline, std::string_view step) {
  std::string kind = "KeychainError";
  std::string detail(step);
  if (deadline.expired()) {
    kind = "KeychainTimeout";
  } else if (error) {
    const std::string message = error->message ? error->message : "";
    if (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
      kind = "KeychainLocked";
    } else if (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      kind = "KeychainUnavailable";
    } else if (error->domain == lib().g_dbus_error_quark() &&
               (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)) {
      kind = "KeychainAccessDenied";
    } else if (message.find("locked") != std::string::npos) {
      kind = "KeychainLocked";
    } else if (error->domain == lib().g_io_error_quark() || error->domain == lib().g_dbus_error_quark()) {
      // no session bus, no Secret Service on it, no default collection
      kind = "KeychainUnavailable";
    }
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

// Whose an item is, by its attributes.
enum class Owner { ThisHome, Unmarked, Other };

Owner owner_of(SecretItem* item, const std::string& mark) {
  GHashTable* attributes = lib().secret_item_get_attributes(item);
  if (!attributes) return Owner::Other;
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
  if (foreign_attribute || (schema_name && *schema_name != kSchemaName)) return Owner::Other;
  if (home) return schema_name && *home == mark ? Owner::ThisHome : Owner::Other;
  // what an older build wrote: only "service" and "username"
  return Owner::Unmarked;
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList& operator=(ItemList&& other) noexcept {
    std::swap(items, other.items);
    return *this;
  }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    if (items) lib().g_list_free_full(items, lib().g_object_unref);
  }
};

class LibsecretKeychain : public Keychain {
 public:
  LibsecretKeychain(std::chrono::milliseconds deadline, std::string mark) : deadline_(deadline), mark_(std::move(mark)) {}

  std::optional<Secret> read(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found = search(svc, service, user, deadline);
    lib().g_object_unref(svc);
    // this home's item first, else what an older build left; the newest of several
    SecretItem* chosen = newest(found, Owner::ThisHome);
    if (!chosen) chosen = newest(found, Owner::Unmarked);
    if (!chosen) return std::nullopt;
    if (lib().secret_item_get_locked(chosen)) locked("read");
    GError* error = nullptr;
    if (!lib().secret_item_load_secret_sync(chosen, deadline.get(), &error)) raise(error, deadline, "load secret");
    SecretValue* value = lib().secret_item_get_secret(chosen);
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

  void write(std::string_view service, std::string_view user, const Secret& text) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found;
    try {
      found = search(svc, service, user, deadline);
    } catch (...) {
      lib().g_object_unref(svc);
      throw;
    }
    // only this home's own item is overwritten; unmarked items and those of other homes or
    // programs stay as they are (a read prefers ours)
    SecretItem* own = newest(found, Owner::ThisHome);
    SecretValue* value = lib().secret_value_new(text.reveal().data(), static_cast<gssize>(text.reveal().size()), "text/plain");
    GError* error = nullptr;
    bool ok = false;
    std::string step;
    if (own) {
      if (lib().secret_item_get_locked(own)) {
        lib().secret_value_unref(value);
        lib().g_object_unref(svc);
        locked("write");
      }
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
    // a second item of this home (two writers at once) would shadow this one later
    for (GList* l = found.items; l; l = l->next) {
      auto* item = as_item(l->data);
      if (item != own && owner_of(item, mark_) == Owner::ThisHome) delete_item(item, deadline);
    }
  }

  void remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found = search(svc, service, user, deadline);
    lib().g_object_unref(svc);
    // this home's items, and the unmarked one an older build wrote under this exact name
    bool any = false;
    for (GList* l = found.items; l; l = l->next) {
      auto* item = as_item(l->data);
      if (owner_of(item, mark_) == Owner::Other) continue;
      delete_item(item, deadline);
      any = true;
    }
    if (!any) throw_keychain_error("KeychainEntryMissing", "remove: no such entry");
  }

  std::vector<std::string> users(std::string_view service) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found;
    try {
      found = search(svc, service, std::nullopt, deadline);
    } catch (...) {
      lib().g_object_unref(svc);
      throw;
    }
    lib().g_object_unref(svc);
    // attributes are readable on locked items too: nothing is unlocked
    std::vector<std::string> out;
    for (GList* l = found.items; l; l = l->next) {
      auto* item = as_item(l->data);
      if (owner_of(item, mark_) != Owner::ThisHome) continue;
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
    for (GList* l = found.items; l; l = l->next) {
      auto* item = as_item(l->data);
      if (owner_of(item, mark_) != owner) continue;
      if (!out || lib().secret_item_get_modified(item) > lib().secret_item_get_modified(out)) out = item;
    }
    return out;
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

  // An item that another process deletes between the search and the loading of its properties
  // fails the whole search; searched again, it is simply gone.
  static bool vanished(const GError* error) {
    return (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
           (error->domain == lib().g_dbus_error_quark() &&
            (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
             error->code == G_DBUS_ERROR_UNKNOWN_METHOD));
  }

  // every item with the attributes, locked or not, without unlocking anything
  static ItemList search(SecretService* svc, std::string_view service, std::optional<std::string_view> user,
                         const Deadline& deadline) {
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
      Attributes attributes(service, user);
      GError* error = nullptr;
      ItemList out;
      out.items =
          lib().secret_service_search_sync(svc, search_schema(), attributes.table, SECRET_SEARCH_ALL, deadline.get(), &error);
      if (!error) return out;
      if (attempt < kAttempts && vanished(error) && !deadline.expired()) {
        lib().g_error_free(error);
        continue;
      }
      raise(error, deadline, "search");
    }
  }

  static void delete_item(SecretItem* item, const Deadline& deadline) {
    if (lib().secret_item_get_locked(item)) locked("remove");
    GError* error = nullptr;
    if (!lib().secret_item_delete_sync(item, deadline.get(), &error)) raise(error, deadline, "delete");
  }

  std::chrono::milliseconds deadline_;
  std::string mark_;
  std::mutex mutex_;
};

}  // namespace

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

std::optional<Secret> MemoryKeychain::read(std::string_view service, std::string_view user) {
  enter(KeychainOp::Read, service, user);
  return peek(service, user);
}

void MemoryKeychain::write(std::string_view service, std::string_view user, const Secret& text) {
  enter(KeychainOp::Write, service, user);
  std::lock_guard lock(mutex_);
  entries_[{std::string(service), std::string(user)}] = text;
}

void MemoryKeychain::remove(std::string_view service, std::string_view user) {
  enter(KeychainOp::Remove, service, user);
  std::lock_guard lock(mutex_);
  if (entries_.erase({std::string(service), std::string(user)}) == 0) {
    throw_keychain_error("KeychainEntryMissing", "remove: no such entry");
  }
}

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
