#include "platform/keychain.h"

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
  if (kind == "KeychainEntryMissing") throw KeychainEntryMissing("자격 증명 저장소(키체인)에 해당 항목이 없어요.", detail);
  throw KeychainError("자격 증명 저장소(키체인) 작업이 실패했어요.", detail);
}

namespace {

const secret_loader::Api& lib() { return secret_loader::api(); }

// the cast macros would call the type system of a library that is not linked
SecretItem* as_item(gpointer p) { return static_cast<SecretItem*>(p); }

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "io.priceloom.Keychain";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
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
  // `user` nullopt: every user name of the service
  Attributes(std::string_view service, std::optional<std::string_view> user)
      : service_(service), user_(user.value_or("")) {
    table = lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal);
    lib().g_hash_table_insert(table, const_cast<char*>("service"), service_.data());
    if (user) lib().g_hash_table_insert(table, const_cast<char*>("username"), user_.data());
  }
  ~Attributes() { lib().g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;

 private:
  std::string service_;
  std::string user_;
};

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
  explicit LibsecretKeychain(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  std::optional<Secret> read(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found = search(svc, service, user, deadline);
    lib().g_object_unref(svc);
    if (!found.items) return std::nullopt;
    // several matches (another program's entry beside ours): the most recently modified
    SecretItem* newest = nullptr;
    for (GList* l = found.items; l; l = l->next) {
      auto* item = as_item(l->data);
      if (!newest || lib().secret_item_get_modified(item) > lib().secret_item_get_modified(newest)) newest = item;
    }
    if (lib().secret_item_get_locked(newest)) locked("read");
    GError* error = nullptr;
    if (!lib().secret_item_load_secret_sync(newest, deadline.get(), &error)) raise(error, deadline, "load secret");
    SecretValue* value = lib().secret_item_get_secret(newest);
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
    SecretValue* value = lib().secret_value_new(text.reveal().data(), static_cast<gssize>(text.reveal().size()), "text/plain");
    GError* error = nullptr;
    bool ok = false;
    std::string step;
    if (found.items) {
      auto* first = as_item(found.items->data);
      if (lib().secret_item_get_locked(first)) {
        lib().secret_value_unref(value);
        lib().g_object_unref(svc);
        locked("write");
      }
      ok = lib().secret_item_set_secret_sync(first, value, deadline.get(), &error);
      step = "set secret";
    } else {
      // a store into a locked collection would ask the user to unlock it: refuse instead
      SecretCollection* collection =
          lib().secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
      if (!collection) {
        lib().secret_value_unref(value);
        lib().g_object_unref(svc);
        if (error) raise(error, deadline, "default collection");
        throw_keychain_error("KeychainUnavailable", "no default collection");
      }
      const bool is_locked = lib().secret_collection_get_locked(collection);
      if (!is_locked) {
        Attributes attributes(service, user);
        const std::string label = "PriceLoom " + std::string(service);
        SecretItem* item = lib().secret_item_create_sync(collection, schema(), attributes.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, deadline.get(), &error);
        ok = item != nullptr;
        if (item) lib().g_object_unref(item);
      }
      lib().g_object_unref(collection);
      if (is_locked) {
        lib().secret_value_unref(value);
        lib().g_object_unref(svc);
        locked("write");
      }
      step = "store";
    }
    lib().secret_value_unref(value);
    lib().g_object_unref(svc);
    if (!ok) raise(error, deadline, step);
    // another program's entries with the same attributes would shadow ours later
    if (found.items) {
      for (GList* l = found.items->next; l; l = l->next) delete_item(as_item(l->data), deadline);
    }
  }

  void remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    SecretService* svc = connect(deadline);
    ItemList found = search(svc, service, user, deadline);
    lib().g_object_unref(svc);
    if (!found.items) throw_keychain_error("KeychainEntryMissing", "remove: no such entry");
    for (GList* l = found.items; l; l = l->next) delete_item(as_item(l->data), deadline);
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
      GHashTable* attributes = lib().secret_item_get_attributes(as_item(l->data));
      if (!attributes) continue;
      if (const auto* user = static_cast<const char*>(lib().g_hash_table_lookup(attributes, "username"))) out.emplace_back(user);
      lib().g_hash_table_unref(attributes);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  [[noreturn]] static void locked(std::string_view step) { throw_keychain_error("KeychainLocked", std::string(step) + ": item is locked"); }

  static SecretService* connect(const Deadline& deadline) {
    GError* error = nullptr;
    SecretService* svc = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error);
    if (!svc) raise(error, deadline, "connect");
    return svc;
  }

  // every item with both attributes, locked or not, without unlocking anything
  static ItemList search(SecretService* svc, std::string_view service, std::optional<std::string_view> user,
                         const Deadline& deadline) {
    Attributes attributes(service, user);
    GError* error = nullptr;
    ItemList out;
    out.items = lib().secret_service_search_sync(svc, schema(), attributes.table, SECRET_SEARCH_ALL, deadline.get(), &error);
    if (error) raise(error, deadline, "search");
    return out;
  }

  static void delete_item(SecretItem* item, const Deadline& deadline) {
    if (lib().secret_item_get_locked(item)) locked("remove");
    GError* error = nullptr;
    if (!lib().secret_item_delete_sync(item, deadline.get(), &error)) raise(error, deadline, "delete");
  }

  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Keychain> make_libsecret_keychain(std::chrono::milliseconds deadline) {
  return std::make_shared<LibsecretKeychain>(deadline);
}

std::shared_ptr<Keychain> default_keychain() {
  static const std::shared_ptr<Keychain> keychain = make_libsecret_keychain();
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

void MemoryKeychain::fail(KeychainOp op, std::string user, std::string kind) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, std::move(user), std::move(kind)});
}

void MemoryKeychain::fail_everything(std::string kind) {
  for (auto op : {KeychainOp::Read, KeychainOp::Write, KeychainOp::Remove, KeychainOp::List}) fail(op, {}, kind);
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
