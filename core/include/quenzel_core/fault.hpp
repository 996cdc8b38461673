// Fatal faults: conditions that no valid input can reach.
//
// The library never ends the process. Where an underlying primitive reports a
// failure that its contract rules out (the AEAD refusing a plaintext, the
// kernel's random source failing, the fixed-base multiplication refusing a
// clamped scalar), the operation throws `Fault` with one of
// the fixed messages below; no partial result escapes. (HMAC keying has no
// failure path at all: every key length is accepted.)
#pragma once

#include <stdexcept>
#include <string>

namespace quenzel_core {

/// The one exception type of the library. Thrown only for faults that valid
/// inputs cannot reach; malformed input is always answered with a value.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace fault_text {
inline constexpr const char* aead_seal = "ChaCha20-Poly1305 encryption does not fail for valid inputs";
inline constexpr const char* x25519_base = "the fixed-base multiplication does not fail for a clamped scalar";
/// Prefix of every random-source fault; the system's error text follows.
inline constexpr const char* csprng = "OS CSPRNG";
}  // namespace fault_text

}  // namespace quenzel_core
