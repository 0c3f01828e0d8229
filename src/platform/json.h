#pragma once
// The one JSON value type: insertion order is part of every result.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <new>
#include <utility>

namespace priceloom {

// The allocator of an object's members. An object keeps its members in a vector of
// (const key, value) pairs; the const key makes a pair's move a copy that may throw, so a growing
// vector would copy every member, values and all (a list of 100,000 rows included), each time
// the object grows. A member moved to a new place here takes its key and value along instead:
// the place it leaves is destroyed right after, never read.
template <class T>
struct MemberAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = MemberAllocator<U>;
  };
  MemberAllocator() noexcept = default;
  template <class U>
  MemberAllocator(const MemberAllocator<U>&) noexcept {}

  template <class K, class V>
  void construct(std::pair<const K, V>* place, std::pair<const K, V>&& from) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_constructible_v<V>);
    ::new (static_cast<void*>(place)) std::pair<const K, V>(std::move(const_cast<K&>(from.first)), std::move(from.second));
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* place) noexcept {
    place->~U();
  }
};
template <class T, class U>
bool operator==(const MemberAllocator<T>&, const MemberAllocator<U>&) noexcept {
  return true;
}

template <class Key, class T, class... Unused>
using JsonMembers = nlohmann::ordered_map<Key, T, std::less<Key>, MemberAllocator<std::pair<const Key, T>>>;

using Json = nlohmann::basic_json<JsonMembers>;

}  // namespace priceloom
