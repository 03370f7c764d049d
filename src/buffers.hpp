// Large working buffers. On first touch every fresh 4 KiB page costs a page
// fault of about a microsecond; a 2 MiB transparent huge page costs a few
// times less per byte. Buffers are therefore sized once, at their final
// length, and large ones are advised for huge pages before anything touches
// them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace quorvanet {

// Below this a block rarely holds an aligned 2 MiB range.
inline constexpr std::size_t HUGE_PAGE_ADVICE_MIN_BYTES = std::size_t{4} << 20;

// Advises the whole pages within [p, p + bytes) for transparent huge pages.
// Advice only: where the system refuses it nothing changes.
inline void advise_huge_pages(void* p, std::size_t bytes) {
    if (bytes < HUGE_PAGE_ADVICE_MIN_BYTES) return;
    constexpr std::uintptr_t PAGE = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(PAGE - 1);
#ifdef MADV_HUGEPAGE
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// The start of what a byte decoder's whole output would be, and the length
// of all of it: what the readers return that keep only the bytes the bands
// take, however much more the stream decodes to.
struct DecodedPrefix {
    std::vector<std::uint8_t> bytes;  // the first min(produced, keep) bytes
    std::uint64_t produced = 0;       // bytes the whole stream decodes to
};

// Reserves room for exactly `count` values (one allocation, nothing touched)
// and advises it for huge pages. Throws as reserve() does.
template <class T>
void reserve_buffer(std::vector<T>& v, std::size_t count) {
    v.reserve(count);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// `count` value-initialised values in one advised allocation.
template <class T>
std::vector<T> make_buffer(std::size_t count) {
    std::vector<T> v;
    reserve_buffer(v, count);
    v.resize(count);
    return v;
}

// The only ways in which the codec turns a failed allocation into a value
// (see the allocation rule in codec_error.hpp). A count beyond what the size
// type or the allocator allows fails as an allocation does.

// Reserves room for exactly `count` values; false, with `v` unchanged, when
// the reservation cannot be made.
template <class T>
[[nodiscard]] bool try_reserve(std::vector<T>& v, std::uint64_t count) {
    if (count > v.max_size()) return false;
    try {
        v.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// try_reserve, then the huge-page advice of reserve_buffer.
template <class T>
[[nodiscard]] bool try_reserve_buffer(std::vector<T>& v, std::uint64_t count) {
    if (!try_reserve(v, count)) return false;
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    return true;
}

// `count` uninitialised values in one allocation, advised for huge pages;
// null when they cannot be had.
template <class T>
[[nodiscard]] std::unique_ptr<T[]> try_allocate(std::uint64_t count) {
    if (count > PTRDIFF_MAX / sizeof(T)) return nullptr;
    std::unique_ptr<T[]> p(new (std::nothrow) T[static_cast<std::size_t>(count)]);
    if (p) advise_huge_pages(p.get(), static_cast<std::size_t>(count) * sizeof(T));
    return p;
}

}  // namespace quorvanet
