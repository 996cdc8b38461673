// Holders for secret bytes that are wiped when released.
//
// `SecretArray<N>` is a move-only fixed-size secret; `SecretBytes` a growable
// one whose every buffer (including the one left behind when it grows) is
// zeroed before it goes back to the allocator. Neither is implicitly
// copyable: a copy is made with `clone()`, so every copy of a secret is
// visible in the code. Reading the bytes is an explicit call (`bytes()`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenzel_core {

/// Overwrites `b` with zeros in a way the compiler may not elide.
void wipe(std::span<std::uint8_t> b) noexcept;

/// Constant-time equality of two equally long byte ranges; false when the
/// lengths differ (the lengths themselves are not secret).
[[nodiscard]] bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

template <std::size_t N>
class SecretArray {
public:
    static constexpr std::size_t size = N;

    /// All zero.
    SecretArray() noexcept = default;
    explicit SecretArray(std::span<const std::uint8_t, N> from) noexcept {
        for (std::size_t i = 0; i < N; ++i) b_[i] = from[i];
    }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    SecretArray(SecretArray&& o) noexcept : b_(o.b_) { wipe(o.b_); }
    SecretArray& operator=(SecretArray&& o) noexcept {
        if (this != &o) {
            b_ = o.b_;
            wipe(o.b_);
        }
        return *this;
    }
    ~SecretArray() { wipe(b_); }

    [[nodiscard]] SecretArray clone() const noexcept { return SecretArray(bytes()); }
    [[nodiscard]] std::span<const std::uint8_t, N> bytes() const noexcept { return b_; }
    [[nodiscard]] std::span<std::uint8_t, N> mutable_bytes() noexcept { return b_; }
    /// Plain copy for callers that take over responsibility for the secret.
    [[nodiscard]] std::array<std::uint8_t, N> expose_copy() const noexcept { return b_; }

    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        return ct_equal(a.bytes(), b.bytes());
    }

private:
    static void wipe(std::array<std::uint8_t, N>& a) noexcept { quenzel_core::wipe(a); }
    std::array<std::uint8_t, N> b_{};
};

/// Allocator that zeroes memory before returning it.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

/// Growable secret byte string.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> from) : v_(from.begin(), from.end()) {}
    explicit SecretBytes(std::size_t n) : v_(n, 0) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            clear();
            v_ = std::move(o.v_);
        }
        return *this;
    }
    ~SecretBytes() { clear(); }

    [[nodiscard]] SecretBytes clone() const { return SecretBytes(bytes()); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return v_; }
    [[nodiscard]] std::span<std::uint8_t> mutable_bytes() noexcept { return v_; }
    [[nodiscard]] std::size_t size() const noexcept { return v_.size(); }
    [[nodiscard]] bool empty() const noexcept { return v_.empty(); }

    void reserve(std::size_t n) { v_.reserve(n); }
    /// Shrinking wipes the bytes cut off; growing appends zero bytes.
    void resize(std::size_t n) {
        if (n < v_.size()) wipe(std::span<std::uint8_t>(v_).subspan(n));
        v_.resize(n, 0);
    }
    void append(std::span<const std::uint8_t> b) { v_.insert(v_.end(), b.begin(), b.end()); }
    void push_back(std::uint8_t x) { v_.push_back(x); }
    /// Wipes the contents and empties the string; capacity is kept.
    void clear() noexcept {
        wipe(v_);
        v_.clear();
    }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return ct_equal(a.bytes(), b.bytes());
    }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> v_;
};

}  // namespace quenzel_core
