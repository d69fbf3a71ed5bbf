#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tarvex::vesprin {

// Which pairs of bodies (robot links or attached objects, by name) may touch without a collision
// being reported. Pairs are unordered: (a, b) and (b, a) are one entry. An entry set to false is
// kept and counted, but allows nothing.
class AllowedCollisionMatrix {
public:
  AllowedCollisionMatrix() = default;
  // A copy takes the entries only: it is a matrix of its own, not guarded by its source's scene.
  AllowedCollisionMatrix(const AllowedCollisionMatrix &other) : allowed_(other.allowed_) {}
  AllowedCollisionMatrix &operator=(const AllowedCollisionMatrix &other) {
    allowed_ = other.allowed_;
    return *this;
  }

  void set_entry(const std::string &first, const std::string &second, bool allowed);
  // True when an entry exists; only then is `allowed` written.
  bool get_entry(const std::string &first, const std::string &second, bool &allowed) const;
  bool allows(const std::string &first, const std::string &second) const;
  void remove_entry(const std::string &first, const std::string &second);
  // Drops every entry that names `name` on either side.
  void remove_name(const std::string &name);
  void clear();
  std::size_t size() const { return allowed_.size(); }

  // The lock of the scene that owns this matrix, or null for a free-standing one. A scene's
  // queries read its matrix without the interpreter lock, so edits made through Python must
  // hold this lock (the binding takes it) to wait for a running query.
  std::mutex *guard() const { return guard_; }
  void set_guard(std::mutex *guard) { guard_ = guard; }

private:
  using Key = std::pair<std::string, std::string>;
  // Lesser name first, compared as unsigned bytes, so that the key does not depend on the order
  // the caller wrote the pair in.
  static Key make_key(const std::string &first, const std::string &second);

  std::map<Key, bool> allowed_;
  std::mutex *guard_ = nullptr;
};

} // namespace tarvex::vesprin
