#include "internal/mlkem/dispatch.hpp"

#include <atomic>

namespace quenzel_core::internal::mlkem {
namespace {

bool detect_vector_cpu() noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

// Read on every dispatch; relaxed order suffices, the flag guards no data.
const bool cpu_has_vector = detect_vector_cpu();
std::atomic<bool> forced_portable{false};

}  // namespace

bool vector_path() noexcept { return cpu_has_vector && !forced_portable.load(std::memory_order_relaxed); }

void use_portable(bool portable) noexcept { forced_portable.store(portable, std::memory_order_relaxed); }

bool vector_path_available() noexcept { return cpu_has_vector; }

}  // namespace quenzel_core::internal::mlkem
