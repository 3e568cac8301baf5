// TreeBox<T>: the owning pointer through which syntax-tree nodes hold their children. Copying a
// box copies the subtree, == compares it structurally, and destroying it frees it: all three
// without recursion, so no tree depth can overflow the stack (trees can be deep without deep
// parser recursion: 1 + 1 + ... + 1 is a left-leaning chain as long as the text).
//
// How: the node types keep defaulted copy constructors, == and destructors. While a box runs one
// of the three walks on this thread, every further box of the same T met by a node's member-wise
// copy, compare or destruction does not recurse: it queues itself (copy: source and the address
// of the new, still empty box; compare: the pair; destroy: the node) on the walk's work list, and
// the walk's loop handles the queue. Boxes of another type start their own walk, so a tree whose
// levels alternate between box types (clause lists inside queries inside clause lists) still
// recurses at most one level per type.
//
// A box may be empty; fields that the tree documents as optional are empty boxes when absent.
// Two empty boxes are equal. Comparison is structural: a NaN literal is unequal to itself.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace zelkra::query::parser {

template <typename T>
class TreeBox {
 public:
  TreeBox() = default;
  explicit TreeBox(T value) : ptr_(new T(std::move(value))) {}
  TreeBox(const TreeBox& other) { copy_from(other); }
  TreeBox(TreeBox&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  TreeBox& operator=(const TreeBox& other) {
    if (this != &other) *this = TreeBox(other);
    return *this;
  }
  // Takes the other box's node before freeing the old one, so `box = std::move(box->child)`
  // is safe.
  TreeBox& operator=(TreeBox&& other) noexcept {
    T* incoming = std::exchange(other.ptr_, nullptr);
    release(std::exchange(ptr_, incoming));
    return *this;
  }
  ~TreeBox() { release(ptr_); }

  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  friend bool operator==(const TreeBox& a, const TreeBox& b) {
    if (a.ptr_ == nullptr || b.ptr_ == nullptr) return a.ptr_ == b.ptr_;
    return compare(a.ptr_, b.ptr_);
  }

 private:
  using CopyWork = std::vector<std::pair<const T*, TreeBox*>>;
  using CompareWork = std::vector<std::pair<const T*, const T*>>;
  using DestroyWork = std::vector<T*>;

  // The work list of the walk running on this thread, or null.
  static CopyWork*& copy_work() {
    thread_local CopyWork* work = nullptr;
    return work;
  }
  static CompareWork*& compare_work() {
    thread_local CompareWork* work = nullptr;
    return work;
  }
  static DestroyWork*& destroy_work() {
    thread_local DestroyWork* work = nullptr;
    return work;
  }

  // Sets the thread's work list for one walk and clears it at the end, also on an exception.
  template <typename Work>
  class WalkScope {
   public:
    WalkScope(Work*& slot, Work& work) : slot_(slot) { slot_ = &work; }
    ~WalkScope() { slot_ = nullptr; }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

   private:
    Work*& slot_;
  };

  void copy_from(const TreeBox& other) {
    if (other.ptr_ == nullptr) return;
    if (CopyWork* running = copy_work()) {
      // Inside a copy walk: this box lives in a node just built in place, so its address stays
      // valid until the walk fills it.
      running->emplace_back(other.ptr_, this);
      return;
    }
    CopyWork work;
    try {
      WalkScope<CopyWork> scope(copy_work(), work);
      ptr_ = new T(*other.ptr_);
      while (!work.empty()) {
        const auto [source, target] = work.back();
        work.pop_back();
        target->ptr_ = new T(*source);
      }
    } catch (...) {
      // The queue may name boxes of a node whose construction failed: drop it unread, then
      // free what was built (its unfilled boxes are empty).
      work.clear();
      release(std::exchange(ptr_, nullptr));
      throw;
    }
  }

  static bool compare(const T* a, const T* b) {
    if (CompareWork* running = compare_work()) {
      running->emplace_back(a, b);
      return true;  // decided when the walk reaches the pair
    }
    CompareWork work;
    WalkScope<CompareWork> scope(compare_work(), work);
    work.emplace_back(a, b);
    while (!work.empty()) {
      const auto [x, y] = work.back();
      work.pop_back();
      if (!(*x == *y)) return false;
    }
    return true;
  }

  static void release(T* node) noexcept {
    if (node == nullptr) return;
    if (DestroyWork* running = destroy_work()) {
      try {
        running->push_back(node);
      } catch (const std::bad_alloc&) {
        delete node;  // no room to queue: free it at once (recursion depth is one more level)
      }
      return;
    }
    DestroyWork work;
    WalkScope<DestroyWork> scope(destroy_work(), work);
    delete node;
    while (!work.empty()) {
      T* next = work.back();
      work.pop_back();
      delete next;
    }
  }

  T* ptr_ = nullptr;
};

template <typename T>
TreeBox<T> make_box(T value) {
  return TreeBox<T>(std::move(value));
}

}  // namespace zelkra::query::parser
