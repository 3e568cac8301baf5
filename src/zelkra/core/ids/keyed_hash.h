// KeyedHash: the hasher of in-memory hash maps and sets whose keys come from stored or user
// data. Each hasher draws its own SipHash key from the system random source when it is
// default-constructed, so every map gets its own key and nothing can depend on, or steer,
// iteration order or collisions.
//
// Two maps therefore hash differently: never compare them with == (the standard library may
// compare cached hash codes); compare their contents instead.
//
// A type becomes hashable by an overload `hash_append(SipHasher&, const T&)` found by
// argument-dependent lookup; texts are fed with their length so that adjacent fields cannot
// run into each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zelkra/core/hash/siphash.h"
#include "zelkra/core/ids/node_id.h"

namespace zelkra::core {

inline void hash_append(SipHasher& h, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  h.update(std::string_view(bytes, 8));
}
inline void hash_append(SipHasher& h, std::string_view s) {
  hash_append(h, uint64_t{s.size()});
  h.update(s);
}
inline void hash_append(SipHasher& h, const std::string& s) { hash_append(h, std::string_view(s)); }
inline void hash_append(SipHasher& h, const NodeId& id) {
  h.update(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}
template <class A, class B>
void hash_append(SipHasher& h, const std::pair<A, B>& p) {
  hash_append(h, p.first);
  hash_append(h, p.second);
}
template <class... T>
void hash_append(SipHasher& h, const std::tuple<T...>& t) {
  std::apply([&](const auto&... field) { (hash_append(h, field), ...); }, t);
}
template <class T>
void hash_append(SipHasher& h, const std::vector<T>& items) {
  hash_append(h, uint64_t{items.size()});
  for (const T& item : items) hash_append(h, item);
}

class KeyedHash {
 public:
  KeyedHash() : key_(SipHashKey::random()) {}
  explicit KeyedHash(SipHashKey key) : key_(key) {}

  template <class T>
  std::size_t operator()(const T& value) const {
    SipHasher h(key_);
    hash_append(h, value);
    return static_cast<std::size_t>(h.finish());
  }

 private:
  SipHashKey key_;
};

}  // namespace zelkra::core
