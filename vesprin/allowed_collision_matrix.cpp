/*
 * Keeps an allowed-or-forbidden flag for each unordered pair of body names in a map whose key is
 * the pair in sorted order, so (a, b) and (b, a) share one entry. set_entry writes a flag,
 * get_entry reports whether one exists, allows reads a missing entry as not allowed, and
 * remove_name drops every pair naming a body.
 */
#include "vesprin/allowed_collision_matrix.hpp"

#include <stdexcept>

namespace tarvex::vesprin {

// Equal names give a key of the same name twice, so a body can hold an entry with itself.
AllowedCollisionMatrix::Key AllowedCollisionMatrix::make_key(const std::string &first,
                                                             const std::string &second) {
  // std::string::compare goes through char_traits<char>, which compares as unsigned bytes.
  if (second.compare(first) < 0)
    return {second, first};
  return {first, second};
}

void AllowedCollisionMatrix::set_entry(const std::string &first, const std::string &second,
                                       bool allowed) {
  if (first.empty() || second.empty())
    throw std::invalid_argument("AllowedCollisionMatrix body names must not be empty.");
  allowed_[make_key(first, second)] = allowed;
}

// When no entry exists, allowed is left as the caller set it and false is returned.
bool AllowedCollisionMatrix::get_entry(const std::string &first, const std::string &second,
                                       bool &allowed) const {
  const auto entry = allowed_.find(make_key(first, second));
  if (entry == allowed_.end())
    return false;
  allowed = entry->second;
  return true;
}

// A pair without an entry is not allowed.
bool AllowedCollisionMatrix::allows(const std::string &first, const std::string &second) const {
  bool allowed = false;
  return get_entry(first, second, allowed) && allowed;
}

void AllowedCollisionMatrix::remove_entry(const std::string &first, const std::string &second) {
  allowed_.erase(make_key(first, second));
}

void AllowedCollisionMatrix::remove_name(const std::string &name) {
  // erase returns the next iterator, so the loop steps only when nothing was erased.
  for (auto entry = allowed_.begin(); entry != allowed_.end();) {
    if (entry->first.first == name || entry->first.second == name)
      entry = allowed_.erase(entry);
    else
      ++entry;
  }
}

void AllowedCollisionMatrix::clear() { allowed_.clear(); }

} // namespace tarvex::vesprin
