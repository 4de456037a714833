#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane_core::roads::detail {

// Asks the kernel to back the whole 2 MiB stretches of `bytes` bytes at
// `data` with huge pages (a hint; without transparent huge pages it does
// nothing). A load fills tens of megabytes of fresh arrays once, and one
// fault per 2 MiB instead of one per 4 KiB was a large part of its time.
inline void advise_huge(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reserves room for `n` elements, backed by huge pages where it can be.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  advise_huge(v.data(), v.capacity() * sizeof(T));
}

}  // namespace morvane_core::roads::detail
