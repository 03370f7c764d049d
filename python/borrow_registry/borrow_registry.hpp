// A process-wide registry of borrowed array memory. Code that reads an
// array's memory registers a shared (read) borrow of the memory's address
// range; code that writes registers an exclusive (write) borrow. Readers may
// share overlapping memory; a writer excludes every overlapping borrow. It
// guards only against code that registers its access too.
//
// Pure C++: no interpreter calls, safe from any thread (one internal mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvanet {

enum class BorrowAccess : std::uint8_t { Read, Write };

class BorrowRegistry {
public:
    using Token = std::uint64_t;

    // The registry of the process, made on first use.
    static BorrowRegistry& process();

    // Registers a borrow of the bytes [begin, end). Result: the token that
    // releases it, or nothing when an overlapping borrow conflicts (a write
    // against anything, or anything against a write). An empty range
    // conflicts with nothing. May throw std::bad_alloc.
    [[nodiscard]] std::optional<Token> acquire(const void* begin, const void* end,
                                               BorrowAccess access);

    // Releases the borrow of `token`; an unknown token is ignored.
    void release(Token token);

    // Number of borrows held (for tests and checks).
    std::size_t size() const;

private:
    struct Entry {
        std::uintptr_t begin;
        std::uintptr_t end;
        BorrowAccess access;
        Token token;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Token next_token_ = 1;
};

// A read borrow held for one scope.
class ReadBorrow {
public:
    // Acquires the borrow; `held()` tells whether it was granted.
    ReadBorrow(BorrowRegistry& registry, const void* begin, const void* end)
        : registry_(registry), token_(registry.acquire(begin, end, BorrowAccess::Read)) {}
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;
    ~ReadBorrow() {
        if (token_) registry_.release(*token_);
    }
    bool held() const { return token_.has_value(); }

private:
    BorrowRegistry& registry_;
    std::optional<BorrowRegistry::Token> token_;
};

}  // namespace quorvanet
