// Allocation failure of the flat coefficient buffer, on demand.
//
// This file replaces the global operator new and delete family for the
// whole of its own test program (quorvanet_alloc_tests). Disarmed, every form forwards to malloc and free (the
// address sanitizer still checks them there). Armed, on the arming thread
// only, the first allocation of exactly the armed size fails, as the form
// of new that made it fails: nothrow forms return null, the others throw
// std::bad_alloc. So the test holds whichever form the codec uses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "compressor.hpp"
#include "wavelet.hpp"

namespace {

struct FailingAllocation {
    std::size_t size = 0;  // 0: disarmed
    int failures = 0;      // allocations refused since arming
};

thread_local FailingAllocation failing;

// True when this allocation is the one to refuse; disarms itself so that
// the failure path (the error value, its message) allocates normally.
bool refuse(std::size_t size) {
    if (failing.size == 0 || size != failing.size) return false;
    failing.size = 0;
    ++failing.failures;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, alignment, size) != 0) {
            p = nullptr;
        }
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();  // frees memory or throws
    }
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (refuse(size)) throw std::bad_alloc();
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
    if (refuse(size)) return nullptr;
    try {
        return allocate(size, alignment);
    } catch (...) {  // a new-handler that throws
        return nullptr;
    }
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

// Arms the failure for the scope of one call.
class RefuseAllocationOf {
public:
    explicit RefuseAllocationOf(std::size_t size) { failing = {size, 0}; }
    ~RefuseAllocationOf() { failing.size = 0; }
    int failures() const { return failing.failures; }
};

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, PLAIN); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, PLAIN); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvanet {
namespace {

struct FlatBufferCase {
    const char* name;
    WaveletMethod method;
    EntropyCoder coder;
    std::uint64_t n;  // odd: see below
};

std::ostream& operator<<(std::ostream& os, const FlatBufferCase& c) { return os << c.name; }

// For a lifting transform at the levels the compressor chooses, every level
// of m values gives ceil(m/2) approximations and floor(m/2) details, so the
// bands hold n coefficients in all, A = the coarsest approximation and
// D = n - A. Worked out here by hand, not by the codec's size rules.
std::uint64_t coarsest_approximation(std::uint64_t n, std::uint64_t levels) {
    std::uint64_t m = n;
    for (std::uint64_t i = 0; i < levels; ++i) m -= m / 2;
    return m;
}

std::vector<float> ramp(std::uint64_t n) {
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) * 0.25f - 3.0f;
    return v;
}

class FlatBufferOutOfMemory : public ::testing::TestWithParam<FlatBufferCase> {};

// The flat buffer takes 2 (A + D) = 2n bytes. With n odd no other
// allocation before it has that size: the working signal takes 4n bytes,
// the first level's bands 2n + 2 and 2n - 2, the coarser ones less. The
// refused allocation is therefore the flat buffer's, and the report names
// D, the coefficients asked for beyond band 0, not A + D.
TEST_P(FlatBufferOutOfMemory, ReportsTheDetailCount) {
    const FlatBufferCase& c = GetParam();
    ASSERT_EQ(c.n % 2, 1u);
    CompressionOptions options;
    options.method = c.method;
    options.coder = c.coder;
    const std::vector<float> samples = ramp(c.n);
    const std::uint64_t levels = choose_dwt_levels(c.n, c.method);
    const std::uint64_t detail_count = c.n - coarsest_approximation(c.n, levels);

    std::expected<std::vector<std::uint8_t>, CodecError> refused;
    int failures = 0;
    {
        const RefuseAllocationOf guard(2 * c.n);
        refused = compress_samples(samples, options);
        failures = guard.failures();
    }
    ASSERT_EQ(failures, 1) << "no allocation of the flat buffer's size was made";
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CodecErrorKind::OutOfMemory);
    EXPECT_EQ(refused.error().number, detail_count);
    EXPECT_EQ(codec_error_text(refused.error()),
              "Out of memory, can't allocate additional " + std::to_string(detail_count));

    // Nothing is left behind: the same call then succeeds.
    const auto again = compress_samples(samples, options);
    ASSERT_TRUE(again.has_value()) << codec_error_text(again.error());
}

INSTANTIATE_TEST_SUITE_P(
    Compressor, FlatBufferOutOfMemory,
    ::testing::Values(FlatBufferCase{"Cdf97_Deflate_4097", WaveletMethod::Cdf97, EntropyCoder::Deflate, 4097},
                      FlatBufferCase{"Cdf97_Arans_4097", WaveletMethod::Cdf97, EntropyCoder::Arans, 4097},
                      FlatBufferCase{"Cdf53_Deflate_1001", WaveletMethod::Cdf53, EntropyCoder::Deflate, 1001},
                      FlatBufferCase{"Cdf53_Arans_2049", WaveletMethod::Cdf53, EntropyCoder::Arans, 2049}),
    [](const auto& info) { return std::string(info.param.name); });

// The switch itself: it refuses the armed size once, by the form used, and
// nothing else.
TEST(FailingAllocation, RefusesTheArmedSizeOnceByEitherForm) {
    {
        const RefuseAllocationOf guard(4096);
        std::int16_t* p = new (std::nothrow) std::int16_t[2048];
        EXPECT_EQ(p, nullptr);
        std::int16_t* q = new (std::nothrow) std::int16_t[2048];  // disarmed after one refusal
        EXPECT_NE(q, nullptr);
        delete[] q;
        EXPECT_EQ(guard.failures(), 1);
    }
    {
        const RefuseAllocationOf guard(4096);
        std::vector<std::int16_t> v;
        v.reserve(2047);  // another size passes
        EXPECT_THROW(v.reserve(2048), std::bad_alloc);
        EXPECT_EQ(guard.failures(), 1);
    }
    std::vector<std::int16_t> after;
    after.reserve(2048);
    EXPECT_GE(after.capacity(), 2048u);
}

}  // namespace
}  // namespace quorvanet
