"""Low layer: the C interface of libquenzel.so.0, declared call for call.

The declarations below are those of capi/include/quenzel.h without its
attribute macros (a test compares the two). The library is opened in ABI
mode, so nothing is compiled: from the file named by the environment
variable QUENZEL_LIB if it is set, otherwise from beside this package (as
the build stages it), otherwise by the system's library search.
"""

from __future__ import annotations

import os

from cffi import FFI

CDEF = """
#define QZ_VERSION_MAJOR 0
#define QZ_VERSION_MINOR 2
#define QZ_VERSION_PATCH 0
#define QZ_KEY_LEN 32
#define QZ_SIGNATURE_LEN 64
#define QZ_PREKEY_ID_LEN 16
#define QZ_BUNDLE_LEN 1304
#define QZ_MAX_ENVELOPE 65536
#define QZ_MAX_OUTBOX 256
#define QZ_MAX_PREKEYS 512
#define QZ_MEDIA_CHUNK_SIZE 49152
#define QZ_MEDIA_SEALED_CHUNK_SIZE 49168
#define QZ_MEDIA_MAX_SIZE 67108864
#define QZ_MEDIA_MAX_MIME 64
#define QZ_STORE_MAX_NAME 255

typedef enum qz_status {
    QZ_OK = 0,
    QZ_MALFORMED = 1,
    QZ_UNKNOWN_PREKEY = 2,
    QZ_CHAIN_MALFORMED = 3,
    QZ_CHAIN_REPLAY = 4,
    QZ_CHAIN_TOO_MANY_SKIPPED = 5,
    QZ_CHAIN_DECRYPT = 6,
    QZ_TOO_LARGE = 7,
    QZ_CORRUPT = 8,
    QZ_INVALID_MIME = 9,
    QZ_BAD_SIGNATURE = 10,
    QZ_INVALID_BUNDLE = 11,
    QZ_OUTBOX_FULL = 12,
    QZ_PREKEY_STORE_FULL = 13,
    QZ_NOT_PENDING = 14,
    QZ_EXHAUSTED = 15,
    QZ_INVALID_ARGUMENT = 16,
    QZ_NO_MEMORY = 17,
    QZ_FAULT = 18,
    QZ_NOT_A_STORE = 19,
    QZ_NEWER_SCHEMA = 20,
    QZ_WRONG_KEY = 21,
    QZ_DAMAGED = 22,
    QZ_BUSY = 23,
    QZ_DISK_FULL = 24,
    QZ_IO = 25,
    QZ_NO_CHANNEL = 26,
    QZ_CHANNEL_EXISTS = 27,
    QZ_BAD_INPUT = 28,
    QZ_REFUSED = 29,
    QZ_NOT_FOUND = 30
} qz_status;

const char *qz_status_text(int status);
const char *qz_version(void);

typedef struct qz_buffer {
    uint8_t *data;
    size_t len;
} qz_buffer;

void qz_buffer_free(qz_buffer *buf);

typedef struct qz_identity qz_identity;
qz_status qz_identity_generate(qz_identity **out);
qz_status qz_identity_from_seed(const uint8_t seed[32], qz_identity **out);
void qz_identity_free(qz_identity *identity);
qz_status qz_identity_public_key(const qz_identity *identity, uint8_t out[32]);
qz_status qz_identity_sign(const qz_identity *identity, const uint8_t *msg, size_t msg_len, uint8_t sig_out[64]);
qz_status qz_verify(const uint8_t public_key[32], const uint8_t *msg, size_t msg_len, const uint8_t sig[64]);

typedef struct qz_bundle qz_bundle;
qz_status qz_bundle_parse(const uint8_t *bytes, size_t len, qz_bundle **out);
void qz_bundle_free(qz_bundle *bundle);
qz_status qz_bundle_bytes(const qz_bundle *bundle, qz_buffer *out);
qz_status qz_bundle_verify(const qz_bundle *bundle, const uint8_t publisher_key[32], uint64_t now);
qz_status qz_bundle_info(const qz_bundle *bundle, uint8_t id_out[16], uint64_t *expiry_out);

typedef struct qz_channel qz_channel;
qz_status qz_channel_new(const uint8_t root[32], const uint8_t local_id[32], const uint8_t peer_id[32], qz_channel **out);
void qz_channel_free(qz_channel *channel);
qz_status qz_channel_queue(qz_channel *channel, const uint8_t *content, size_t content_len, const qz_bundle *bundle, uint64_t *seq_out);
qz_status qz_channel_queue_envelope(qz_channel *channel, const uint8_t *content, size_t content_len, const qz_bundle *bundle, uint64_t *seq_out, qz_buffer *envelope_out);
qz_status qz_channel_pending_count(const qz_channel *channel, size_t *count_out);
qz_status qz_channel_pending_get(const qz_channel *channel, size_t index, uint64_t *seq_out, qz_buffer *envelope_out);
qz_status qz_channel_mark_delivered(qz_channel *channel, uint64_t seq);
qz_status qz_channel_drop_delivered(qz_channel *channel, size_t *dropped_out);
qz_status qz_channel_ingest(qz_channel *channel, const uint8_t *envelope, size_t envelope_len, qz_buffer *content_out);
qz_status qz_channel_publish_prekey(qz_channel *channel, const qz_identity *identity, uint64_t expiry, qz_bundle **bundle_out);
qz_status qz_channel_prune_prekeys(qz_channel *channel, uint64_t now);
qz_status qz_channel_prekey_count(const qz_channel *channel, size_t *count_out);
qz_status qz_channel_snapshot(const qz_channel *channel, qz_buffer *out);
qz_status qz_channel_restore(const uint8_t root[32], const uint8_t local_id[32], const uint8_t peer_id[32], uint64_t now, const uint8_t *snapshot, size_t snapshot_len, qz_channel **out);

typedef struct qz_manifest qz_manifest;
qz_status qz_media_encrypt(const uint8_t *plaintext, size_t plaintext_len, const char *mime, size_t mime_len, uint64_t expiry, qz_manifest **manifest_out, qz_buffer *chunks_out);
qz_status qz_media_decrypt(const qz_manifest *manifest, const uint8_t *chunks, size_t chunks_len, qz_buffer *plaintext_out);
typedef struct qz_chunk {
    const uint8_t *data;
    size_t len;
} qz_chunk;
qz_status qz_media_decrypt_chunks(const qz_manifest *manifest, const qz_chunk *chunks, size_t count, qz_buffer *plaintext_out);
void qz_manifest_free(qz_manifest *manifest);
qz_status qz_manifest_bytes(const qz_manifest *manifest, qz_buffer *out);
qz_status qz_manifest_parse(const uint8_t *bytes, size_t len, qz_manifest **out);
qz_status qz_manifest_info(const qz_manifest *manifest, qz_buffer *mime_out, uint64_t *size_out, uint64_t *expiry_out);

typedef struct qz_store qz_store;
qz_status qz_store_open(const char *path, const uint8_t key[32], int busy_timeout_ms, uint32_t max_page_count, qz_store **out);
qz_status qz_store_open_passphrase(const char *path, const char *passphrase, size_t passphrase_len, uint64_t opslimit, uint64_t memlimit, int busy_timeout_ms, uint32_t max_page_count, qz_store **out);
void qz_store_close(qz_store *store);
qz_status qz_store_identity_public_key(const qz_store *store, uint8_t out[32]);
qz_status qz_store_channel_count(const qz_store *store, size_t *count_out);
qz_status qz_store_channel_name(const qz_store *store, size_t index, qz_buffer *name_out);
qz_status qz_store_create_channel(qz_store *store, const char *name, size_t name_len, const uint8_t root[32], const uint8_t local_id[32], const uint8_t peer_id[32]);
qz_status qz_store_import_channel(qz_store *store, const char *name, size_t name_len, const uint8_t root[32], const uint8_t local_id[32], const uint8_t peer_id[32], uint64_t now, const uint8_t *snapshot, size_t snapshot_len);
qz_status qz_store_export_channel(const qz_store *store, const char *name, size_t name_len, qz_buffer *snapshot_out);
qz_status qz_store_queue(qz_store *store, const char *name, size_t name_len, const uint8_t *content, size_t content_len, const qz_bundle *bundle, uint64_t *seq_out, qz_buffer *envelope_out);
qz_status qz_store_pending_count(const qz_store *store, const char *name, size_t name_len, size_t *count_out);
qz_status qz_store_pending_get(const qz_store *store, const char *name, size_t name_len, size_t index, uint64_t *seq_out, qz_buffer *envelope_out);
qz_status qz_store_mark_delivered(qz_store *store, const char *name, size_t name_len, uint64_t seq);
qz_status qz_store_drop_delivered(qz_store *store, const char *name, size_t name_len, size_t *dropped_out);
qz_status qz_store_ingest(qz_store *store, const char *name, size_t name_len, const uint8_t *envelope, size_t envelope_len, uint64_t *id_out, qz_buffer *content_out);
qz_status qz_store_ingest_batch(qz_store *store, const char *name, size_t name_len, const uint8_t *const *envelopes, const size_t *envelope_lens, size_t count, qz_status *statuses_out, uint64_t *ids_out, qz_buffer *contents_out);
qz_status qz_store_inbox_count(const qz_store *store, const char *name, size_t name_len, size_t *count_out);
qz_status qz_store_inbox_get(const qz_store *store, const char *name, size_t name_len, size_t index, uint64_t *id_out, qz_buffer *content_out);
qz_status qz_store_ack(qz_store *store, const char *name, size_t name_len, uint64_t id);
qz_status qz_store_publish_prekey(qz_store *store, const char *name, size_t name_len, uint64_t expiry, qz_bundle **bundle_out);
qz_status qz_store_prune_prekeys(qz_store *store, const char *name, size_t name_len, uint64_t now, size_t *pruned_out);
"""

SONAME = "libquenzel.so.0"

ffi = FFI()
ffi.cdef(CDEF)


def _open():
    """Opens the library: the file QUENZEL_LIB names, else the copy beside
    this package (the wheel's, or the build's staged one), else the
    system's library search. A failure says where it looked and what to do."""
    explicit = os.environ.get("QUENZEL_LIB")
    if explicit:
        try:
            return ffi.dlopen(explicit)
        except OSError as e:
            raise ImportError(f"quenzel: cannot load the library QUENZEL_LIB names ({explicit}): {e}") from None
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    if os.path.exists(beside):
        try:
            return ffi.dlopen(beside)
        except OSError as e:
            raise ImportError(
                f"quenzel: cannot load the package's copy of the library ({beside}): {e}. It needs libsodium, "
                f"libcrypto (OpenSSL 3), SQLite and libstdc++ (Debian: libsodium23 libssl3 libsqlite3-0).") from None
    try:
        return ffi.dlopen(SONAME)
    except OSError as e:
        raise ImportError(
            f"quenzel: cannot load {SONAME}: not beside the package ({beside}) and not found by the system's "
            f"library search ({e}). Install the wheel, which carries the library (scripts/install.sh PREFIX puts it "
            f"in PREFIX/share/quenzel/python/), or set QUENZEL_LIB=/path/to/{SONAME}.") from None


lib = _open()
