// A first-in first-out sequence over one std::vector: a pop from the front
// advances a head index instead of moving what stays, and taking everything
// hands the vector over whole. The inbox's queue: a producer appends a
// read's messages, the consumer takes them all, and neither moves a message
// more than once on the way.
//
// Threads: none of its own; the owner's lock guards it.
#ifndef QUELM_SCHEMA_TRANSPORT_HEAD_VECTOR_H_
#define QUELM_SCHEMA_TRANSPORT_HEAD_VECTOR_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_schema::transport {

template <typename T>
class HeadVector {
  // A failed reallocation must leave the elements where they were.
  static_assert(std::is_nothrow_move_constructible_v<T> &&
                std::is_nothrow_move_assignable_v<T>);

 public:
  using iterator = typename std::vector<T>::iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() {
    assert(!empty());
    return items_[head_];
  }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }

  // Appends `v`. Throws std::bad_alloc with nothing changed.
  void push_back(T&& v) {
    Reclaim();
    items_.push_back(std::move(v));
  }

  // Appends every element of `vs`, in order, and leaves `vs` empty with
  // storage for its owner's next use: into an empty sequence the two
  // vectors trade storage, and nothing moves. Throws std::bad_alloc with
  // nothing changed.
  void append(std::vector<T>&& vs) {
    if (empty()) {
      items_.clear();
      items_.swap(vs);
      head_ = 0;
      return;
    }
    Reclaim();
    items_.insert(items_.end(), std::make_move_iterator(vs.begin()),
                  std::make_move_iterator(vs.end()));
    vs.clear();
  }

  // Removes the first element; its resources are released now.
  void pop_front() {
    assert(!empty());
    items_[head_] = T();
    if (++head_ == items_.size()) clear();
  }

  // Removes the element at `it`, which is not the first (pop_front is).
  iterator erase(iterator it) { return items_.erase(it); }

  // Puts `vs` in front, in their order, leaving `vs` empty. Throws
  // std::bad_alloc with nothing changed.
  void prepend(std::vector<T>&& vs) {
    if (vs.size() <= head_) {
      head_ -= vs.size();
      std::move(vs.begin(), vs.end(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    } else {
      vs.reserve(vs.size() + size());
      vs.insert(vs.end(), std::make_move_iterator(begin()),
                std::make_move_iterator(end()));
      items_.swap(vs);
      head_ = 0;
    }
    vs.clear();
  }

  // Removes and returns every element, in order. Without a pop since the
  // last time it was empty, this moves nothing: the storage goes with the
  // result, and new storage for up to `keep` elements is taken in its place
  // (if it can be had), so that the next appends do not grow it step by step.
  std::vector<T> take_all(size_t keep) {
    std::vector<T> out;
    out.swap(items_);
    if (head_ != 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    try {
      items_.reserve(std::min(keep, out.size()));
    } catch (const std::bad_alloc&) {
      // Not needed: the appends grow it.
    }
    return out;
  }

  // Removes and returns the first `n` elements, in order, n <= size().
  // Throws std::bad_alloc with nothing changed.
  std::vector<T> take_front(size_t n) {
    assert(n <= size());
    std::vector<T> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) pop_front_into(out);
    return out;
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  void pop_front_into(std::vector<T>& out) {
    out.push_back(std::move(items_[head_]));  // reserved: cannot throw
    if (++head_ == items_.size()) clear();
  }

  // Moves the live elements down once the dead ones before them are at
  // least as many: each element moves at most once per doubling, and the
  // vector does not grow while elements are only passing through.
  void Reclaim() {
    if (head_ != 0 && head_ >= items_.size() - head_) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  std::vector<T> items_;
  size_t head_ = 0;  // elements before it are taken (moved-from or reset)
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_HEAD_VECTOR_H_
