/*
 * Keeps each borrow as one entry in a flat list, holding its address range, its access and its
 * token, all under the one mutex. Acquire scans every entry for a conflict before it appends the
 * new one, and release finds an entry by its token.
 */
#include "borrow_registry.hpp"

#include <algorithm>

namespace quorvanet {

BorrowRegistry& BorrowRegistry::process() {
    static BorrowRegistry registry;
    return registry;
}

std::optional<BorrowRegistry::Token> BorrowRegistry::acquire(const void* begin, const void* end,
                                                             BorrowAccess access) {
    const auto lo = reinterpret_cast<std::uintptr_t>(begin);
    const auto hi = reinterpret_cast<std::uintptr_t>(end);
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty or reversed range skips the scan, but it is still recorded and given a token, so
    // its holder releases it like any other.
    if (lo < hi) {
        for (const Entry& e : entries_) {
            // Ranges are half-open: [16,32) and [32,48) do not overlap, since 32 < 32 is false;
            // [16,33) and [32,48) do.
            const bool overlaps = e.begin < hi && lo < e.end;
            const bool excludes = e.access == BorrowAccess::Write || access == BorrowAccess::Write;
            if (overlaps && excludes) return std::nullopt;
        }
    }
    const Token token = next_token_++;
    entries_.push_back(Entry{lo, hi, access, token});
    return token;
}

void BorrowRegistry::release(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const Entry& e) { return e.token == token; });
    if (it != entries_.end()) entries_.erase(it);
}

std::size_t BorrowRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace quorvanet
