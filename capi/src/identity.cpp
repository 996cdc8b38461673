// Identities, signatures and prekey bundles.
#include "internal/support.hpp"

using namespace quenzel_capi;
using quenzel_core::identity::Identity;
using quenzel_core::prekey::PrekeyBundle;

extern "C" {

qz_status qz_identity_generate(qz_identity** out) {
    // out is cleared first, so a refusal leaves it NULL; a failure in generate or in the handle
    // allocation comes back from the barrier as a status.
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    return barrier([&] { return make_handle(out, Identity::generate()); });
}

qz_status qz_identity_from_seed(const std::uint8_t seed[32], qz_identity** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (seed == nullptr) return QZ_INVALID_ARGUMENT;
    // The seed is read as exactly 32 bytes and passed to from_seed; the result is moved into a new
    // handle.
    return barrier([&] { return make_handle(out, Identity::from_seed(fixed<32>(seed))); });
}

void qz_identity_free(qz_identity* identity) { delete identity; }

qz_status qz_identity_public_key(const qz_identity* identity, std::uint8_t out[32]) {
    if (identity == nullptr || out == nullptr) return QZ_INVALID_ARGUMENT;
    // Copies the public key into out directly, with no barrier.
    std::ranges::copy(identity->v.public_key(), out);
    return QZ_OK;
}

qz_status qz_identity_sign(const qz_identity* identity, const std::uint8_t* msg, std::size_t msg_len,
                           std::uint8_t sig_out[64]) {
    if (identity == nullptr || sig_out == nullptr || !span_ok(msg, msg_len)) return QZ_INVALID_ARGUMENT;
    // msg may be NULL only with msg_len 0; the signature is copied into sig_out, whose declared
    // size is 64 bytes.
    return barrier([&] {
        std::ranges::copy(identity->v.sign(view(msg, msg_len)), sig_out);
        return QZ_OK;
    });
}

qz_status qz_verify(const std::uint8_t public_key[32], const std::uint8_t* msg, std::size_t msg_len,
                    const std::uint8_t sig[64]) {
    if (public_key == nullptr || sig == nullptr || !span_ok(msg, msg_len)) return QZ_INVALID_ARGUMENT;
    // Needs no handle: the key and signature are read as 32 and 64 bytes, and any false from
    // verify becomes QZ_BAD_SIGNATURE.
    return quenzel_core::identity::verify(fixed<32>(public_key), view(msg, msg_len), fixed<64>(sig))
               ? QZ_OK
               : QZ_BAD_SIGNATURE;
}

qz_status qz_bundle_parse(const std::uint8_t* bytes, std::size_t len, qz_bundle** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (!span_ok(bytes, len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto b = PrekeyBundle::from_bytes(view(bytes, len));
        // Any parse failure becomes QZ_MALFORMED; a parsed bundle is moved into a new handle.
        return b ? make_handle(out, std::move(*b)) : QZ_MALFORMED;
    });
}

void qz_bundle_free(qz_bundle* bundle) { delete bundle; }

qz_status qz_bundle_bytes(const qz_bundle* bundle, qz_buffer* out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(out);
    if (bundle == nullptr) return QZ_INVALID_ARGUMENT;
    // The bundle's byte form is copied into a fresh buffer that the caller then owns.
    return barrier([&] { return fill(out, bundle->v.to_bytes()); });
}

qz_status qz_bundle_verify(const qz_bundle* bundle, const std::uint8_t publisher_key[32], std::uint64_t now) {
    if (bundle == nullptr || publisher_key == nullptr) return QZ_INVALID_ARGUMENT;
    // Any false from verify, whatever its cause, becomes QZ_INVALID_BUNDLE; now is passed through
    // to the check.
    return barrier([&] { return bundle->v.verify(fixed<32>(publisher_key), now) ? QZ_OK : QZ_INVALID_BUNDLE; });
}

qz_status qz_bundle_info(const qz_bundle* bundle, std::uint8_t id_out[16], std::uint64_t* expiry_out) {
    // Both outputs are optional; the id is copied into a 16-byte array and the expiry is read
    // directly.
    if (bundle == nullptr) return QZ_INVALID_ARGUMENT;
    if (id_out != nullptr) std::ranges::copy(bundle->v.id, id_out);
    if (expiry_out != nullptr) *expiry_out = bundle->v.expiry;
    return QZ_OK;
}

}  // extern "C"
