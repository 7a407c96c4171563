// A growable array of trivially copyable values for bulk row storage: it
// grows with realloc (large blocks move without copying their pages) and
// leaves new space uninitialised, so filling it costs one write per byte.
// Thread-safety: a plain value; one object is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarvel {

// Asks the kernel to back a large buffer with huge pages, which cuts the
// page faults of filling it by a factor of 512.  Only whole 2 MiB pages
// inside the range are affected; small buffers are left alone.
void AdviseHugePages(void* data, size_t size);
// Anonymous private mappings for large arrays; nullptr when out of memory.
void* NewMapping(size_t bytes);
void* GrowMapping(void* data, size_t old_bytes, size_t new_bytes);
void FreeMapping(void* data, size_t bytes);

template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  ~PodVector() { Release(); }
  PodVector(const PodVector& o) { Assign(o.data_, o.size_); }
  PodVector& operator=(const PodVector& o) {
    if (this != &o) {
      size_ = 0;
      Assign(o.data_, o.size_);
    }
    return *this;
  }
  PodVector(PodVector&& o) noexcept { swap(o); }
  PodVector& operator=(PodVector&& o) noexcept {
    PodVector tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  void swap(PodVector& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  // Element `i`; throws std::out_of_range outside the array.
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("Row index out of range");
    return data_[i];
  }
  const T& at(size_t i) const { return const_cast<PodVector*>(this)->at(i); }

  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t bytes = n * sizeof(T);
    if (!mapped_ && bytes < kMapMin) {
      void* p = std::realloc(data_, bytes);
      if (!p) throw std::bad_alloc();
      data_ = static_cast<T*>(p);
      cap_ = n;
      return;
    }
    // Large arrays live in their own mapping, which grows by moving page
    // tables rather than copying bytes.
    bytes = (bytes + kPage - 1) & ~(kPage - 1);
    void* p = mapped_ ? GrowMapping(data_, cap_ * sizeof(T), bytes) : NewMapping(bytes);
    if (!p) throw std::bad_alloc();
    if (!mapped_) {
      if (size_) std::memcpy(p, data_, size_ * sizeof(T));
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<T*>(p);
    cap_ = bytes / sizeof(T);
    AdviseHugePages(data_, bytes);
  }
  // Appends `n` uninitialised elements and returns the first.
  T* Grow(size_t n) {
    if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ < 64 ? 64 : cap_ * 2));
    T* p = data_ + size_;
    size_ += n;
    return p;
  }
  // Shrinks to `n` elements.  REQUIRES: n <= size().
  void truncate(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  void push_back(const T& v) { *Grow(1) = v; }
  void append(const T* p, size_t n) {
    if (n) std::memcpy(Grow(n), p, n * sizeof(T));
  }
  // Removes element `i`.
  void erase_at(size_t i) {
    std::memmove(data_ + i, data_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }

 private:
  static constexpr size_t kMapMin = size_t{1} << 20;
  static constexpr size_t kPage = 4096;

  void Release() {
    if (mapped_)
      FreeMapping(data_, cap_ * sizeof(T));
    else
      std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
  }
  void Assign(const T* p, size_t n) {
    reserve(n);
    if (n) std::memcpy(data_, p, n * sizeof(T));
    size_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool mapped_ = false;  // data_ is a private anonymous mapping of cap_ elements
};

}  // namespace tarvel
