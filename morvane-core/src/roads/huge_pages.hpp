#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane_core::roads::detail {

// Reserves room for `n` elements and asks the kernel to back the whole 2 MiB
// stretches of it with huge pages (a hint; without transparent huge pages it
// does nothing). A load fills tens of megabytes of fresh arrays once, and one
// fault per 2 MiB instead of one per 4 KiB was a large part of its time.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace morvane_core::roads::detail
