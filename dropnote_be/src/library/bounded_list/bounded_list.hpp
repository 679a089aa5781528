// A list with a maximum length that refuses an element beyond it, handing it back.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace dropnote {

template <class T> class BoundedList {
 public:
  explicit BoundedList(std::size_t max_len) : max_len_(max_len) {}

  // Empty on success; the item itself when the list is full.
  std::optional<T> push(T item) {
    if (items_.size() >= max_len_) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    return std::nullopt;
  }

  // Removes every item for which pred is true (for example requesters that have gone).
  template <class Pred> void remove_if(Pred pred) { std::erase_if(items_, pred); }

  std::vector<T> take_items() && { return std::move(items_); }
  std::size_t size() const { return items_.size(); }
  std::size_t max_len() const { return max_len_; }

 private:
  std::vector<T> items_;
  std::size_t max_len_;
};

}  // namespace dropnote
