// Words that the IO path reads and writes without a lock, in bulk: the loopback ring and the
// trusted client list.
//
// The IO path moves them in plain loops over aligned 4- and 8-byte words, which the compiler
// turns into vector loads and stores, and orders whole passes of such loops with fences. Every
// supported processor moves an aligned word whole, inside vector accesses too, so a reader never
// sees half of one write and half of another. Files that touch these words in loops are built
// with loop-to-library-call conversion off (see CMakeLists.txt): a library copy or fill makes no
// such promise.
//
// ThreadSanitizer does not model fences, so its builds access every word as an atomic with
// release stores and acquire loads instead: a stronger order per word, in a form that the race
// checker understands, and the same passes otherwise.
#pragma once

#include <atomic>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_SHARED_WORDS_ATOMIC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_SHARED_WORDS_ATOMIC 1
#endif
#endif

#ifdef KESTRUNE_SHARED_WORDS_ATOMIC

template <typename T>
T LoadShared(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T>
void StoreShared(T& word, std::type_identity_t<T> value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
inline void StoresBeforeLaterStores() {}
inline void LoadsBeforeLaterLoads() {}

#else

template <typename T>
T LoadShared(const T& word) {
  return word;
}
template <typename T>
void StoreShared(T& word, std::type_identity_t<T> value) {
  word = value;
}
inline void StoresBeforeLaterStores() {
  std::atomic_thread_fence(std::memory_order_release);
}
inline void LoadsBeforeLaterLoads() {
  std::atomic_thread_fence(std::memory_order_acquire);
}

#endif
