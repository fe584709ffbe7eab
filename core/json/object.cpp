#include <algorithm>

#include "core/json/value.hpp"

namespace pelnix::json {

namespace {

// Bytewise order of names. Names are short and mostly differ in their first bytes, where a
// plain loop beats a call to memcmp.
bool name_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

auto by_name(const Member& m, std::string_view name) {
  return name_less(m.name, name);
}

}  // namespace

const Value* Object::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, by_name);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value* Object::find(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, by_name);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

void Object::insert_or_assign(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, by_name);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
  } else {
    members_.insert(it, Member{std::move(name), std::move(value)});
  }
}

void Object::push_back(std::string name, Value value) {
  members_.push_back(Member{std::move(name), std::move(value)});
}

Value& Object::append(std::string name) {
  return members_.emplace_back(Member{std::move(name), Value()}).value;
}

void Object::normalize() {
  auto less = [](const Member& a, const Member& b) { return name_less(a.name, b.name); };
  if (std::adjacent_find(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
        return !name_less(a.name, b.name);
      }) == members_.end()) {
    return;  // already strictly in order, as most objects are
  }
  if (members_.size() <= 16) {
    // Insertion sort: stable, and without the buffer that stable_sort allocates.
    for (auto it = members_.begin() + 1; it != members_.end(); ++it) {
      if (!less(*it, *(it - 1))) continue;
      Member m = std::move(*it);
      auto hole = it;
      for (; hole != members_.begin() && less(m, *(hole - 1)); --hole)
        *hole = std::move(*(hole - 1));
      *hole = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), less);
  }
  // Of a run of equal names the last one came last in the input, and it is the one kept.
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    auto next = it + 1;
    if (next != members_.end() && !name_less(it->name, next->name)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members_.erase(out, members_.end());
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

}  // namespace pelnix::json
