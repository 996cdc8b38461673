/*
 * quenzel.h: the C interface of the quenzel end-to-end-encryption library.
 *
 * C11, usable from C++. Every symbol starts with `qz_` (types, functions) or
 * `QZ_` (constants); the shared library exports nothing else.
 *
 * What the library does
 *   Two parties that share a 32-byte root secret and know each other's
 *   32-byte party identifier each hold a channel (qz_channel). A channel
 *   composes envelopes for the peer (qz_channel_queue_envelope), keeps them in an
 *   outbox until the application says they arrived (qz_channel_pending,
 *   qz_channel_mark_delivered, qz_channel_drop_delivered), and opens the
 *   peer's envelopes (qz_channel_ingest) in any order within a window,
 *   refusing replays. A party with a signing identity (qz_identity) publishes
 *   one-time prekey bundles (qz_channel_publish_prekey); the peer verifies
 *   one (qz_bundle_verify) and mixes it into its next envelope, which
 *   re-seeds the conversation with a fresh hybrid secret. A channel is saved
 *   with qz_channel_snapshot after every change and rebuilt at start-up with
 *   qz_channel_restore. Media items are encrypted as fixed-size chunks
 *   described by a manifest (qz_media_encrypt, qz_media_decrypt,
 *   qz_media_decrypt_chunks), whose byte
 *   form carries the item's key and travels inside an envelope.
 *   A store (qz_store) keeps named channels in one encrypted database file
 *   and writes every change before the call returns, so an application that
 *   uses it needs no snapshots of its own.
 *
 * Status codes
 *   Every function that can fail returns a qz_status; QZ_OK is 0. A refusal
 *   of an input is a status whose text (qz_status_text) is the library's
 *   fixed name for it: "Malformed", "UnknownPrekey", "Chain(Replay)",
 *   "TooLarge", "Corrupt", ... A refused operation changes nothing. No
 *   function ends the process, logs, or reads a clock (times are passed in as
 *   opaque uint64_t values that are only compared). QZ_NO_MEMORY reports an
 *   allocation failure and QZ_FAULT a condition no input can reach (the
 *   kernel's random source failing); in both cases nothing was changed or
 *   returned.
 *
 * Arguments
 *   Byte inputs are (pointer, length) pairs; a NULL pointer is accepted only
 *   with length 0. Fixed-size inputs (keys, identifiers) are pointers to
 *   exactly that many bytes and never NULL. Output pointers are never NULL
 *   unless a function says an output is optional. A NULL where one is not
 *   allowed, or a length that would run past the end of the address space,
 *   gives QZ_INVALID_ARGUMENT before anything else is looked at. On any
 *   status other than QZ_OK every handle output is NULL and every buffer
 *   output empty.
 *
 * Ownership of outputs
 *   Fixed-size outputs (a public key, a signature, an identifier) are written
 *   into caller arrays of the stated size. Variable-length outputs are
 *   library-allocated qz_buffer values, owned by the caller and released with
 *   qz_buffer_free, which wipes the bytes first. Library-allocated buffers,
 *   rather than caller buffers with a size query, because the operations that
 *   produce bytes mostly change state (queueing composes at the next sequence
 *   number, ingesting consumes a message key or a prekey): a query-then-fill
 *   pair would have to run them twice or keep hidden results between calls.
 *   One allocation per output also lets every secret output (snapshots,
 *   manifests, opened content) be wiped by one function.
 *
 * Handles
 *   qz_identity, qz_bundle, qz_channel, qz_manifest, qz_group and qz_store are opaque. Each is
 *   made by a function that writes it to a `**out` argument and released by
 *   its *_free function, which wipes every key the handle holds; *_free
 *   accepts NULL. A handle is never valid after its *_free.
 *
 * Threads
 *   Each handle is used by one thread at a time; different handles may be
 *   used from different threads at once. Functions without a handle argument
 *   may be called from any thread.
 */
#ifndef QUENZEL_H
#define QUENZEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QZ_NODISCARD __attribute__((warn_unused_result))
#define QZ_DEPRECATED(msg) __attribute__((deprecated(msg)))
#else
#define QZ_NODISCARD
#define QZ_DEPRECATED(msg)
#endif

/* The library's build defines QZ_API to export the declarations below. */
#ifndef QZ_API
#define QZ_API
#endif

#define QZ_VERSION_MAJOR 0
#define QZ_VERSION_MINOR 2
#define QZ_VERSION_PATCH 0
/* The same version as text; qz_version() gives the loaded library's. */
#define QZ_VERSION_STRING "0.2.0"

/* Sizes of the fixed-size arguments and of the wire forms. */
#define QZ_KEY_LEN 32            /* root secret, party identifiers, public keys */
#define QZ_SIGNATURE_LEN 64      /* Ed25519 signature */
#define QZ_PREKEY_ID_LEN 16      /* prekey bundle identifier */
#define QZ_BUNDLE_LEN 1304       /* prekey bundle wire form */
#define QZ_MAX_ENVELOPE 65536    /* longest envelope a channel composes or opens */
#define QZ_MAX_OUTBOX 256        /* most outbox items, delivered or not, until dropped */
#define QZ_MAX_PREKEYS 512       /* most private prekeys a channel stores */
#define QZ_MEDIA_CHUNK_SIZE 49152        /* plaintext bytes per media chunk */
#define QZ_MEDIA_SEALED_CHUNK_SIZE 49168 /* bytes of every sealed chunk */
#define QZ_MEDIA_MAX_SIZE 67108864       /* longest media plaintext (64 MiB) */
#define QZ_MEDIA_MAX_MIME 64             /* longest media type, in UTF-8 bytes */
#define QZ_STORE_MAX_NAME 255            /* longest store channel or group name, in bytes */
#define QZ_GROUP_RECORD_LEN 141          /* a group distribution record */
#define QZ_GROUP_MAX_CONTENT 65276       /* longest group message content */
#define QZ_SAFETY_NUMBER_LEN 60          /* digits of a safety number */
#define QZ_SAFETY_SCANNABLE_LEN 61       /* the scannable form of a safety number */

typedef enum qz_status {
    QZ_OK = 0,
    /* Refusals of an input; the text is the library's name for each. */
    QZ_MALFORMED = 1,              /* "Malformed": an envelope that cannot be taken apart or
                                      authenticated, or a bundle, manifest or snapshot byte
                                      form that does not parse */
    QZ_UNKNOWN_PREKEY = 2,         /* "UnknownPrekey": mixed envelope for a prekey not held */
    QZ_CHAIN_MALFORMED = 3,        /* "Chain(Malformed)" */
    QZ_CHAIN_REPLAY = 4,           /* "Chain(Replay)": already opened, or too old */
    QZ_CHAIN_TOO_MANY_SKIPPED = 5, /* "Chain(TooManySkipped)": too far ahead of the chain */
    QZ_CHAIN_DECRYPT = 6,          /* "Chain(Decrypt)": does not authenticate (yet) */
    QZ_TOO_LARGE = 7,              /* "TooLarge": content, media or media type too long */
    QZ_CORRUPT = 8,                /* "Corrupt": media chunks and manifest do not match */
    QZ_INVALID_MIME = 9,           /* "InvalidMime": a media type that is not valid UTF-8 */
    QZ_BAD_SIGNATURE = 10,         /* "BadSignature": qz_verify refused the signature */
    QZ_INVALID_BUNDLE = 11,        /* "InvalidBundle": bad signature, expired, or bad key */
    QZ_OUTBOX_FULL = 12,           /* "OutboxFull": QZ_MAX_OUTBOX items held */
    QZ_PREKEY_STORE_FULL = 13,     /* "PrekeyStoreFull": QZ_MAX_PREKEYS prekeys held */
    QZ_NOT_PENDING = 14,           /* "NotPending": no pending outbox item of that seq/index */
    QZ_EXHAUSTED = 15,             /* "Exhausted": the sending chain has no next index */
    /* Caller and environment errors. */
    QZ_INVALID_ARGUMENT = 16,      /* "InvalidArgument": NULL or impossible length */
    QZ_NO_MEMORY = 17,             /* "OutOfMemory" */
    QZ_FAULT = 18,                 /* "Fault": a condition no input can reach */
    /* Store errors (qz_store_*); the text is the store's name for each. A
     * store refusing an envelope gives the envelope's refusal above. */
    QZ_NOT_A_STORE = 19,           /* "NotAStore": not a database, or not a store */
    QZ_NEWER_SCHEMA = 20,          /* "NewerSchema": written by a newer version */
    QZ_WRONG_KEY = 21,             /* "WrongKey": the key or passphrase does not open it */
    QZ_DAMAGED = 22,               /* "Damaged": structure or a record fails its checks */
    QZ_BUSY = 23,                  /* "Busy": another connection holds the store */
    QZ_DISK_FULL = 24,             /* "DiskFull": the write did not fit (nothing written) */
    QZ_IO = 25,                    /* "Io": any other failure of the database or system */
    QZ_NO_CHANNEL = 26,            /* "NoChannel": no channel of that name */
    QZ_CHANNEL_EXISTS = 27,        /* "ChannelExists": a channel of that name exists */
    QZ_BAD_INPUT = 28,             /* "BadInput": empty or too long name, snapshot that
                                      does not restore, or Argon2 costs out of range */
    QZ_REFUSED = 29,               /* "Refused": the channel refused to queue or publish
                                      (outbox or prekeys full, content too long) */
    QZ_NOT_FOUND = 30,             /* "NotFound": no pending item of that seq, no inbox
                                      item of that id, or an index past the end */
    QZ_ROLLED_BACK = 31,           /* "RolledBack": the store file is older than the
                                      min_generation given to a guarded open */
    /* Group refusals (qz_group_*, qz_store_group_*) without a status above;
     * the others read as above ("Malformed", "BadSignature", "Chain(...)",
     * "TooLarge", "Exhausted"). */
    QZ_WRONG_GROUP = 32,           /* "WrongGroup": another group's id */
    QZ_WRONG_SENDER = 33,          /* "WrongSender": a record not from the channel's peer,
                                      or the own id */
    QZ_UNKNOWN_SENDER = 34,        /* "UnknownSender": no record of the message's sender */
    QZ_UNKNOWN_EPOCH = 35,         /* "UnknownEpoch": no record of the message's epoch */
    QZ_CONFLICT = 36,              /* "Conflict": a held (sender, epoch) with another key */
    QZ_STALE_EPOCH = 37,           /* "StaleEpoch": two newer epochs of the sender held */
    QZ_TOO_MANY_MEMBERS = 38,      /* "TooManyMembers": 1,000 other senders held */
    /* Store group errors. */
    QZ_NO_GROUP = 39,              /* "NoGroup": no group of that name */
    QZ_GROUP_EXISTS = 40           /* "GroupExists": a group of that name exists */
} qz_status;

/* The fixed text of a status (static storage, never NULL); "Unknown" for a
 * value that is not a qz_status. */
QZ_API const char *qz_status_text(int status);

/* The library's version, "MAJOR.MINOR.PATCH" (static storage). Compare with
 * QZ_VERSION_* to detect a header and library that do not match. */
QZ_API const char *qz_version(void);

/* A library-allocated byte string. The caller owns it after a function
 * fills it and releases it with qz_buffer_free. `data` is NULL exactly when
 * `len` is 0. */
typedef struct qz_buffer {
    uint8_t *data;
    size_t len;
} qz_buffer;

/* Wipes and frees the bytes and resets the buffer to {NULL, 0}. Accepts
 * NULL and an empty buffer; calling it twice on one buffer is harmless. */
QZ_API void qz_buffer_free(qz_buffer *buf);

/* ---- Identities: Ed25519 signing keys ------------------------------------ */

typedef struct qz_identity qz_identity;

/* A new identity from the kernel's random source. */
QZ_API QZ_NODISCARD qz_status qz_identity_generate(qz_identity **out);
/* The identity of a 32-byte secret seed (the same seed gives the same
 * identity): for applications that keep the seed in their own storage. */
QZ_API QZ_NODISCARD qz_status qz_identity_from_seed(const uint8_t seed[32], qz_identity **out);
QZ_API void qz_identity_free(qz_identity *identity);
/* The 32-byte public key that signatures are verified against. */
QZ_API QZ_NODISCARD qz_status qz_identity_public_key(const qz_identity *identity, uint8_t out[32]);
/* The deterministic 64-byte signature of msg. */
QZ_API QZ_NODISCARD qz_status qz_identity_sign(const qz_identity *identity, const uint8_t *msg, size_t msg_len,
                                        uint8_t sig_out[64]);
/* QZ_OK when sig is a strictly valid signature of msg under public_key,
 * QZ_BAD_SIGNATURE otherwise. */
QZ_API QZ_NODISCARD qz_status qz_verify(const uint8_t public_key[32], const uint8_t *msg, size_t msg_len,
                                 const uint8_t sig[64]);

/* ---- Prekey bundles: the public, signed half of a one-time prekey -------- */

typedef struct qz_bundle qz_bundle;

/* Parses the QZ_BUNDLE_LEN-byte wire form; QZ_MALFORMED for any other
 * length. Neither signature nor expiry is checked: see qz_bundle_verify. */
QZ_API QZ_NODISCARD qz_status qz_bundle_parse(const uint8_t *bytes, size_t len, qz_bundle **out);
QZ_API void qz_bundle_free(qz_bundle *bundle);
/* The wire form, QZ_BUNDLE_LEN bytes. */
QZ_API QZ_NODISCARD qz_status qz_bundle_bytes(const qz_bundle *bundle, qz_buffer *out);
/* QZ_OK only if the bundle is signed by publisher_key and now < its expiry;
 * QZ_INVALID_BUNDLE otherwise. Verify every bundle before queueing with it. */
QZ_API QZ_NODISCARD qz_status qz_bundle_verify(const qz_bundle *bundle, const uint8_t publisher_key[32], uint64_t now);
/* The bundle's identifier and expiry (either output may be NULL). */
QZ_API QZ_NODISCARD qz_status qz_bundle_info(const qz_bundle *bundle, uint8_t id_out[16], uint64_t *expiry_out);

/* ---- Channels: both directions of a conversation with one peer ----------- */

typedef struct qz_channel qz_channel;

/* A new channel that sends under local_id and receives what the peer sends
 * under peer_id. The peer builds its channel with the identifiers swapped.
 * Use a separate root or local identifier for every peer. */
QZ_API QZ_NODISCARD qz_status qz_channel_new(const uint8_t root[32], const uint8_t local_id[32], const uint8_t peer_id[32],
                                      qz_channel **out);
QZ_API void qz_channel_free(qz_channel *channel);

/* Composes an envelope of content and appends it to the outbox; *seq_out
 * (optional) gets its sequence number. The older form of
 * qz_channel_queue_envelope, kept for one release and marked deprecated (a
 * caller's GCC or Clang build warns). With a bundle (may be NULL), the
 * conversation is first re-seeded with a secret mixed from it and the mix
 * travels in the envelope; the bundle is not verified here. Refusals, with
 * nothing changed: QZ_OUTBOX_FULL, QZ_TOO_LARGE (the envelope would exceed
 * QZ_MAX_ENVELOPE), QZ_EXHAUSTED. */
QZ_DEPRECATED("use qz_channel_queue_envelope, which gives the seq and the envelope")
QZ_API QZ_NODISCARD qz_status qz_channel_queue(qz_channel *channel, const uint8_t *content, size_t content_len,
                                        const qz_bundle *bundle, uint64_t *seq_out);
/* The same as qz_channel_queue, and envelope_out gets a copy of the
 * envelope (also held in the outbox until dropped), as qz_store_queue gives
 * it: the form to use. On a refusal *seq_out is untouched and envelope_out
 * empty. */
QZ_API QZ_NODISCARD qz_status qz_channel_queue_envelope(qz_channel *channel, const uint8_t *content, size_t content_len,
                                                 const qz_bundle *bundle, uint64_t *seq_out,
                                                 qz_buffer *envelope_out);
/* Number of outbox items not yet marked delivered. */
QZ_API QZ_NODISCARD qz_status qz_channel_pending_count(const qz_channel *channel, size_t *count_out);
/* The index-th pending item (0-based, outbox order): its sequence number
 * (seq_out optional) and a copy of its envelope. QZ_NOT_PENDING when index
 * is not below the pending count. */
QZ_API QZ_NODISCARD qz_status qz_channel_pending_get(const qz_channel *channel, size_t index, uint64_t *seq_out,
                                              qz_buffer *envelope_out);
/* Marks the pending item of sequence number seq delivered; QZ_NOT_PENDING
 * if there is none. It keeps its place in the outbox until dropped. */
QZ_API QZ_NODISCARD qz_status qz_channel_mark_delivered(qz_channel *channel, uint64_t seq);
/* Removes every delivered item; *dropped_out (optional) gets how many. */
QZ_API QZ_NODISCARD qz_status qz_channel_drop_delivered(qz_channel *channel, size_t *dropped_out);
/* Opens an envelope from the peer; content_out gets its content. Refusals,
 * with nothing changed: QZ_MALFORMED, QZ_UNKNOWN_PREKEY, QZ_CHAIN_*. A mixed
 * envelope consumes the prekey it names. */
QZ_API QZ_NODISCARD qz_status qz_channel_ingest(qz_channel *channel, const uint8_t *envelope, size_t envelope_len,
                                         qz_buffer *content_out);
/* Makes a one-time prekey signed by identity, keeps its private half in the
 * channel (and so in its snapshots) and gives the bundle to send to the
 * peer. QZ_PREKEY_STORE_FULL when QZ_MAX_PREKEYS are held. */
QZ_API QZ_NODISCARD qz_status qz_channel_publish_prekey(qz_channel *channel, const qz_identity *identity, uint64_t expiry,
                                                 qz_bundle **bundle_out);
/* Removes every stored prekey whose expiry is at or before now. */
QZ_API QZ_NODISCARD qz_status qz_channel_prune_prekeys(qz_channel *channel, uint64_t now);
/* Number of private prekeys the channel holds. */
QZ_API QZ_NODISCARD qz_status qz_channel_prekey_count(const qz_channel *channel, size_t *count_out);
/* The channel's snapshot: chain keys, private prekeys and the outbox. It is
 * secret; store it protected. Take one after every change: restoring an
 * older one makes the channel send under sequence numbers already used. */
QZ_API QZ_NODISCARD qz_status qz_channel_snapshot(const qz_channel *channel, qz_buffer *out);
/* Rebuilds a channel from a snapshot with the root and identifiers it was
 * built with, dropping prekeys expired at now. QZ_MALFORMED unless the input
 * is exactly one well-formed snapshot. Envelopes still in flight at the save
 * are refused as "Chain(Replay)" after the restore. */
QZ_API QZ_NODISCARD qz_status qz_channel_restore(const uint8_t root[32], const uint8_t local_id[32],
                                          const uint8_t peer_id[32], uint64_t now, const uint8_t *snapshot,
                                          size_t snapshot_len, qz_channel **out);

/* ---- Media: chunked encryption described by a manifest ------------------- */

typedef struct qz_manifest qz_manifest;

/* Encrypts plaintext (at most QZ_MEDIA_MAX_SIZE bytes) under a fresh key.
 * mime is the media type as UTF-8 bytes (at most QZ_MEDIA_MAX_MIME; NULL
 * with length 0 for none); mime and expiry are carried in the manifest and
 * never interpreted. chunks_out gets the sealed chunks concatenated: chunk i
 * is bytes [i * QZ_MEDIA_SEALED_CHUNK_SIZE, (i + 1) * QZ_MEDIA_SEALED_CHUNK_SIZE).
 * Refused before anything is drawn: QZ_TOO_LARGE for a plaintext or media
 * type that is too long, then QZ_INVALID_MIME for a media type that is not
 * valid UTF-8 (strict: no overlong forms or surrogates). */
QZ_API QZ_NODISCARD qz_status qz_media_encrypt(const uint8_t *plaintext, size_t plaintext_len, const char *mime,
                                        size_t mime_len, uint64_t expiry, qz_manifest **manifest_out,
                                        qz_buffer *chunks_out);
/* Checks the concatenated sealed chunks against the manifest, then
 * decrypts them. QZ_CORRUPT when they do not belong together (nothing is
 * decrypted before the whole set is checked) or a chunk does not open.
 * The input is cut into chunks of QZ_MEDIA_SEALED_CHUNK_SIZE bytes, so only
 * the last chunk of a set can be shorter; qz_media_decrypt_chunks takes a
 * set whose chunks have any lengths. */
QZ_API QZ_NODISCARD qz_status qz_media_decrypt(const qz_manifest *manifest, const uint8_t *chunks, size_t chunks_len,
                                        qz_buffer *plaintext_out);
/* One sealed chunk: len bytes at data (NULL only with len 0). */
typedef struct qz_chunk {
    const uint8_t *data;
    size_t len;
} qz_chunk;
/* The same check and decryption as qz_media_decrypt, for count chunks given
 * one by one, each of any length: the chunks are read where they are, not
 * copied. The set is checked as a whole (SHA-256 of the chunks in order
 * against the manifest) before any chunk is opened; each chunk then opens
 * to its length less 16, and the plaintext is the first real-size bytes of
 * their concatenation. QZ_CORRUPT, with nothing returned, when count is not
 * the manifest's chunk count, the set's digest differs or a chunk does not
 * open. QZ_INVALID_ARGUMENT when chunks is NULL with count above 0 or a
 * chunk's (data, len) is not a usable pair. */
QZ_API QZ_NODISCARD qz_status qz_media_decrypt_chunks(const qz_manifest *manifest, const qz_chunk *chunks, size_t count,
                                               qz_buffer *plaintext_out);
QZ_API void qz_manifest_free(qz_manifest *manifest);
/* The manifest's byte form. It carries the item's key: send it only inside
 * an envelope. */
QZ_API QZ_NODISCARD qz_status qz_manifest_bytes(const qz_manifest *manifest, qz_buffer *out);
/* Parses a manifest byte form; QZ_MALFORMED if it is not one. */
QZ_API QZ_NODISCARD qz_status qz_manifest_parse(const uint8_t *bytes, size_t len, qz_manifest **out);
/* The media type (mime_out optional; empty when none), plaintext size and
 * expiry (each optional) of a manifest. */
QZ_API QZ_NODISCARD qz_status qz_manifest_info(const qz_manifest *manifest, qz_buffer *mime_out, uint64_t *size_out,
                                        uint64_t *expiry_out);

/* ---- Stores: channels kept durably in one encrypted database file -------- */

/* A store file holds named channels, one identity (made with the store, for
 * signing its prekeys) and, per channel, an inbox of received contents.
 * Every call that changes a channel commits one transaction to the file
 * before it returns: an envelope handed out by qz_store_queue can never be
 * composed again under its sequence number, and content opened by
 * qz_store_ingest stays in the inbox, across crashes, until qz_store_ack
 * removes it. A refused or failed call writes nothing. Every record in the
 * file is sealed under a key derived from the 32-byte storage key; channel
 * names are hashed. The store reads no clock: `now` and `expiry` are the
 * caller's. One process opens a store at a time: a second opener waits up
 * to busy_timeout_ms and gets QZ_BUSY.
 *
 * Channel names are (pointer, length) byte strings of 1 to QZ_STORE_MAX_NAME
 * bytes (QZ_BAD_INPUT otherwise). Every call naming a channel gives
 * QZ_NO_CHANNEL when there is none of that name. Write errors of any call:
 * QZ_BUSY, QZ_DISK_FULL, QZ_IO. */
typedef struct qz_store qz_store;

/* Opens the store at path (NUL-terminated), creating it when no file is
 * there, with a 32-byte storage key. busy_timeout_ms (>= 0) is the longest
 * wait for a lock another connection holds; max_page_count bounds the
 * file's pages (0: no bound; past it, writes give QZ_DISK_FULL). Refusals,
 * with nothing written: QZ_NOT_A_STORE, QZ_NEWER_SCHEMA, QZ_WRONG_KEY,
 * QZ_DAMAGED (also for a WAL whose own bytes show lost commits), QZ_BUSY,
 * QZ_IO. */
QZ_API QZ_NODISCARD qz_status qz_store_open(const char *path, const uint8_t key[32], int busy_timeout_ms,
                                     uint32_t max_page_count, qz_store **out);
/* As qz_store_open, with the storage key derived from a passphrase by
 * Argon2id. A new store takes opslimit and memlimit (bytes) and a random
 * salt, kept in the file; an existing store uses its own. QZ_WRONG_KEY for a
 * store made with a raw key, QZ_BAD_INPUT for costs outside Argon2id's
 * limits. */
QZ_API QZ_NODISCARD qz_status qz_store_open_passphrase(const char *path, const char *passphrase, size_t passphrase_len,
                                                uint64_t opslimit, uint64_t memlimit, int busy_timeout_ms,
                                                uint32_t max_page_count, qz_store **out);
/* The rollback guard. A store's generation counts the commits its file has
 * seen (never less; kept in a sealed record). An older consistent copy put
 * in the file's place (a restored backup, a file or WAL swapped by whoever
 * holds the disk) cannot be told from the file itself: it opens with its
 * older state and hands out sequence numbers again. To catch it, read
 * qz_store_generation after every call that wrote, keep the value outside
 * the file (beside the storage key, e.g. in the platform's key store), and
 * open with the value last kept: a file of a lower generation gives
 * QZ_ROLLED_BACK (nothing written). 0 accepts any file. A crash between a
 * commit and keeping its generation leaves the kept value lower than the
 * file's, which the guard accepts. */
QZ_API QZ_NODISCARD qz_status qz_store_open_guarded(const char *path, const uint8_t key[32], int busy_timeout_ms,
                                             uint32_t max_page_count, uint64_t min_generation, qz_store **out);
/* qz_store_open_passphrase with the rollback guard of qz_store_open_guarded. */
QZ_API QZ_NODISCARD qz_status qz_store_open_passphrase_guarded(const char *path, const char *passphrase,
                                                        size_t passphrase_len, uint64_t opslimit, uint64_t memlimit,
                                                        int busy_timeout_ms, uint32_t max_page_count,
                                                        uint64_t min_generation, qz_store **out);
/* The store's generation now (see qz_store_open_guarded). */
QZ_API QZ_NODISCARD qz_status qz_store_generation(const qz_store *store, uint64_t *out);
/* Closes the file, releasing its lock, and wipes every key in memory. */
QZ_API void qz_store_close(qz_store *store);
/* The 32-byte public key of the store's identity, which signs its prekeys. */
QZ_API QZ_NODISCARD qz_status qz_store_identity_public_key(const qz_store *store, uint8_t out[32]);

/* Number of channels, and the index-th name in ascending byte order
 * (QZ_NOT_FOUND when index is not below the count). */
QZ_API QZ_NODISCARD qz_status qz_store_channel_count(const qz_store *store, size_t *count_out);
QZ_API QZ_NODISCARD qz_status qz_store_channel_name(const qz_store *store, size_t index, qz_buffer *name_out);
/* A new channel, as qz_channel_new. QZ_CHANNEL_EXISTS when the name is
 * taken. */
QZ_API QZ_NODISCARD qz_status qz_store_create_channel(qz_store *store, const char *name, size_t name_len,
                                               const uint8_t root[32], const uint8_t local_id[32],
                                               const uint8_t peer_id[32]);
/* A new channel from a snapshot (qz_channel_snapshot or
 * qz_store_export_channel), as qz_channel_restore with now; QZ_BAD_INPUT
 * when the snapshot does not restore, QZ_CHANNEL_EXISTS when the name is
 * taken. */
QZ_API QZ_NODISCARD qz_status qz_store_import_channel(qz_store *store, const char *name, size_t name_len,
                                               const uint8_t root[32], const uint8_t local_id[32],
                                               const uint8_t peer_id[32], uint64_t now, const uint8_t *snapshot,
                                               size_t snapshot_len);
/* The channel's snapshot (secret; see qz_channel_snapshot). */
QZ_API QZ_NODISCARD qz_status qz_store_export_channel(const qz_store *store, const char *name, size_t name_len,
                                               qz_buffer *snapshot_out);

/* Composes an envelope of content (with a bundle, which may be NULL, as
 * qz_channel_queue), stores it as pending and commits. *seq_out and
 * envelope_out are each optional (the envelope stays readable through
 * qz_store_pending_get). QZ_REFUSED when the channel refuses. */
QZ_API QZ_NODISCARD qz_status qz_store_queue(qz_store *store, const char *name, size_t name_len, const uint8_t *content,
                                      size_t content_len, const qz_bundle *bundle, uint64_t *seq_out,
                                      qz_buffer *envelope_out);
/* Queues count contents in one transaction: content i is (contents[i],
 * content_lens[i]), composed as by qz_store_queue without a bundle, in
 * order. Each gets its own result: statuses_out[i] is QZ_OK with
 * seqs_out[i] and envelopes_out[i] as from qz_store_queue, or QZ_REFUSED
 * (outbox full, content too long for an envelope) with seq 0 and an empty
 * buffer; a refused content writes nothing and does not stop the others,
 * which take consecutive sequence numbers. The function's own status is
 * that of the whole: anything but QZ_OK (the commit failing, QZ_NO_CHANNEL,
 * QZ_NO_MEMORY) means nothing was written, no sequence number was used and
 * every output is empty. The five arrays may be NULL only when count is 0. */
QZ_API QZ_NODISCARD qz_status qz_store_queue_batch(qz_store *store, const char *name, size_t name_len,
                                            const uint8_t *const *contents, const size_t *content_lens,
                                            size_t count, qz_status *statuses_out, uint64_t *seqs_out,
                                            qz_buffer *envelopes_out);
/* Number of pending (not delivered) items, and the index-th of them in
 * outbox order: its sequence number (seq_out optional) and envelope.
 * QZ_NOT_FOUND when index is not below the count. */
QZ_API QZ_NODISCARD qz_status qz_store_pending_count(const qz_store *store, const char *name, size_t name_len,
                                              size_t *count_out);
QZ_API QZ_NODISCARD qz_status qz_store_pending_get(const qz_store *store, const char *name, size_t name_len,
                                            size_t index, uint64_t *seq_out, qz_buffer *envelope_out);
/* Marks the pending item of sequence number seq delivered; QZ_NOT_FOUND if
 * there is none. */
QZ_API QZ_NODISCARD qz_status qz_store_mark_delivered(qz_store *store, const char *name, size_t name_len, uint64_t seq);
/* Removes every delivered item; *dropped_out (optional) gets how many. */
QZ_API QZ_NODISCARD qz_status qz_store_drop_delivered(qz_store *store, const char *name, size_t name_len,
                                               size_t *dropped_out);

/* Opens an envelope from the peer and commits the receiving state with its
 * content as a new inbox item: *id_out (optional) gets the item's id and
 * content_out the content. The item stays in the inbox until acknowledged,
 * so content lost after this call returns (a crash) is found again with
 * qz_store_inbox_get. Refusals, with nothing written, as
 * qz_channel_ingest: QZ_MALFORMED, QZ_UNKNOWN_PREKEY, QZ_CHAIN_*. */
QZ_API QZ_NODISCARD qz_status qz_store_ingest(qz_store *store, const char *name, size_t name_len,
                                       const uint8_t *envelope, size_t envelope_len, uint64_t *id_out,
                                       qz_buffer *content_out);
/* Ingests count envelopes (a mailbox fetch) in one transaction: envelope i
 * is (envelopes[i], envelope_lens[i]). Each gets its own result:
 * statuses_out[i] is QZ_OK with ids_out[i] and contents_out[i] as from
 * qz_store_ingest, or the envelope's refusal with id 0 and an empty buffer;
 * a refused envelope does not stop the others. The function's own status is
 * that of the whole: anything but QZ_OK (the commit failing, QZ_NO_CHANNEL,
 * QZ_NO_MEMORY) means nothing was written and every output is empty. The
 * five arrays may be NULL only when count is 0. */
QZ_API QZ_NODISCARD qz_status qz_store_ingest_batch(qz_store *store, const char *name, size_t name_len,
                                             const uint8_t *const *envelopes, const size_t *envelope_lens,
                                             size_t count, qz_status *statuses_out, uint64_t *ids_out,
                                             qz_buffer *contents_out);
/* Number of inbox items, and the index-th, oldest first: its id (id_out
 * optional) and content. QZ_NOT_FOUND when index is not below the count. */
QZ_API QZ_NODISCARD qz_status qz_store_inbox_count(const qz_store *store, const char *name, size_t name_len,
                                            size_t *count_out);
QZ_API QZ_NODISCARD qz_status qz_store_inbox_get(const qz_store *store, const char *name, size_t name_len, size_t index,
                                          uint64_t *id_out, qz_buffer *content_out);
/* Removes the inbox item of that id; QZ_NOT_FOUND if there is none. */
QZ_API QZ_NODISCARD qz_status qz_store_ack(qz_store *store, const char *name, size_t name_len, uint64_t id);

/* The kinds of operation qz_store_apply takes. 0 is none of them, so a
 * zeroed qz_store_op is refused. */
#define QZ_STORE_OP_QUEUE 1          /* as qz_store_queue without a bundle: bytes is the content */
#define QZ_STORE_OP_INGEST 2         /* as qz_store_ingest: bytes is the envelope */
#define QZ_STORE_OP_MARK_DELIVERED 3 /* as qz_store_mark_delivered: number is the seq */
#define QZ_STORE_OP_DROP_DELIVERED 4 /* as qz_store_drop_delivered */
#define QZ_STORE_OP_ACK 5            /* as qz_store_ack: number is the inbox id */

/* One operation of qz_store_apply on the channel named by (channel,
 * channel_len). bytes and number are read only by the kinds that take them,
 * but (bytes, bytes_len) is checked as a pair for every kind. */
typedef struct qz_store_op {
    uint32_t kind; /* QZ_STORE_OP_* */
    const char *channel;
    size_t channel_len;
    const uint8_t *bytes;
    size_t bytes_len;
    uint64_t number;
} qz_store_op;

/* Runs count operations on any channels of the store in one transaction
 * (a mailbox fetch for several channels, with the acknowledgements and
 * delivered marks that go with it), in order: a later operation sees what
 * an earlier one did. Each gets its own result: statuses_out[i] is QZ_OK,
 * or the operation's refusal (QZ_NO_CHANNEL, QZ_REFUSED, QZ_NOT_FOUND, an
 * envelope's refusal such as QZ_CHAIN_REPLAY), which writes nothing and
 * does not stop the others. numbers_out[i] is the seq of a queued
 * envelope, the inbox id of an ingested content or the count a
 * QZ_STORE_OP_DROP_DELIVERED removed, and 0 otherwise; buffers_out[i] is
 * the queued envelope or the ingested content, and empty otherwise (and
 * for every refused operation). The function's own status is that of the
 * whole: anything but QZ_OK (the commit failing, QZ_NO_MEMORY) means
 * nothing was written and every output is empty; QZ_INVALID_ARGUMENT also
 * for an operation of an unknown kind or with an unusable (pointer, length)
 * pair. The four arrays may be NULL only when count is 0. */
QZ_API QZ_NODISCARD qz_status qz_store_apply(qz_store *store, const qz_store_op *ops, size_t count,
                                      qz_status *statuses_out, uint64_t *numbers_out, qz_buffer *buffers_out);

/* Makes a one-time prekey signed by the store's identity, stores its
 * private half with the channel and gives the bundle to send to the peer
 * (who verifies it against qz_store_identity_public_key). QZ_REFUSED when
 * QZ_MAX_PREKEYS are held. */
QZ_API QZ_NODISCARD qz_status qz_store_publish_prekey(qz_store *store, const char *name, size_t name_len,
                                               uint64_t expiry, qz_bundle **bundle_out);
/* Removes the channel's prekeys whose expiry is at or before now;
 * *pruned_out (optional) gets how many. */
QZ_API QZ_NODISCARD qz_status qz_store_prune_prekeys(qz_store *store, const char *name, size_t name_len, uint64_t now,
                                              size_t *pruned_out);

/* ---- Groups: one message encrypted once for many members ---------------- */

/* A group session (qz_group) is one member's view of one group, named by a
 * 32-byte group id the application chooses; members are named by their
 * party identifiers. The member hands its sender key to every other member
 * as a distribution record (QZ_GROUP_RECORD_LEN bytes, secret), sent as the
 * content of an envelope of the two-party channel between them, and takes
 * theirs with qz_group_add, passing the peer identifier of the channel the
 * record came on. Who is a member is the application's decision. Every
 * refusal changes nothing. A session kept outside a store must be saved
 * (qz_group_snapshot) after every qz_group_encrypt and before the message
 * leaves, and never restored from an older snapshot: two messages at one
 * index would share a key. A store (qz_store_create_group) does this by
 * itself. */
typedef struct qz_group qz_group;

/* A new session with a fresh sender key at first_epoch (0 unless the member
 * joins again after losing its session: then above any epoch it used). */
QZ_API QZ_NODISCARD qz_status qz_group_create(const uint8_t group_id[32], const uint8_t self_id[32], uint32_t first_epoch,
                                       qz_group **out);
/* Releases the session and wipes every key it holds; accepts NULL. */
QZ_API void qz_group_free(qz_group *group);
/* The own sender key's epoch and next index (either output optional). */
QZ_API QZ_NODISCARD qz_status qz_group_info(const qz_group *group, uint32_t *epoch_out, uint64_t *next_index_out);
/* The record of the own sender key (QZ_GROUP_RECORD_LEN bytes, secret);
 * QZ_EXHAUSTED when the sender key must rotate first. */
QZ_API QZ_NODISCARD qz_status qz_group_distribution(const qz_group *group, qz_buffer *record_out);
/* Takes a record that arrived on the channel whose peer is from_id.
 * *added_out (optional) is 1 for a new receiving state, 0 for a
 * redelivery. Refusals, in this order: QZ_MALFORMED, QZ_WRONG_GROUP,
 * QZ_WRONG_SENDER, QZ_CONFLICT, QZ_STALE_EPOCH, QZ_TOO_MANY_MEMBERS. */
QZ_API QZ_NODISCARD qz_status qz_group_add(qz_group *group, const uint8_t *record, size_t record_len,
                                    const uint8_t from_id[32], int *added_out);
/* Encrypts content (at most QZ_GROUP_MAX_CONTENT bytes) for every member
 * holding the own record. QZ_TOO_LARGE, then QZ_EXHAUSTED. */
QZ_API QZ_NODISCARD qz_status qz_group_encrypt(qz_group *group, const uint8_t *content, size_t content_len,
                                        qz_buffer *message_out);
/* Opens a group message: its sender (sender_out optional), epoch and index
 * (each optional) and content. Refusals, in this order: QZ_MALFORMED,
 * QZ_WRONG_GROUP, QZ_UNKNOWN_SENDER, QZ_UNKNOWN_EPOCH (both: keep the
 * message and try again after the sender's next record), QZ_BAD_SIGNATURE,
 * QZ_CHAIN_REPLAY, QZ_CHAIN_TOO_MANY_SKIPPED, QZ_CHAIN_DECRYPT, QZ_MALFORMED. */
QZ_API QZ_NODISCARD qz_status qz_group_decrypt(qz_group *group, const uint8_t *message, size_t message_len,
                                        uint8_t sender_out[32], uint32_t *epoch_out, uint64_t *index_out,
                                        qz_buffer *content_out);
/* A fresh sender key at the next epoch; record_out gets its record, to send
 * to every remaining member. QZ_EXHAUSTED at the last epoch. */
QZ_API QZ_NODISCARD qz_status qz_group_rotate(qz_group *group, qz_buffer *record_out);
/* Drops every receiving state of member_id, then rotates (record_out as
 * qz_group_rotate). QZ_WRONG_SENDER for the own id, then QZ_EXHAUSTED. */
QZ_API QZ_NODISCARD qz_status qz_group_remove(qz_group *group, const uint8_t member_id[32], qz_buffer *record_out);
/* The whole session's byte form (secret). */
QZ_API QZ_NODISCARD qz_status qz_group_snapshot(const qz_group *group, qz_buffer *out);
/* The session of a snapshot; QZ_MALFORMED for anything else. */
QZ_API QZ_NODISCARD qz_status qz_group_restore(const uint8_t *snapshot, size_t snapshot_len, qz_group **out);

/* ---- Groups in a store ---------------------------------------------------- */

/* A store keeps named groups (names as for channels, in a namespace of
 * their own), each holding one group session, and commits every change
 * before the call returns: a message from qz_store_group_encrypt is handed
 * out only once the advanced sender key is on disk, and opened content
 * stays in the group's inbox until qz_store_group_ack. Every call naming a
 * group gives QZ_NO_GROUP when there is none of that name; refusals of the
 * session read as for qz_group_* and write nothing. Outputs are allocated
 * before anything is committed: QZ_NO_MEMORY means nothing was written. */

/* A new group holding qz_group_create(group_id, self_id, first_epoch).
 * QZ_BAD_INPUT for an empty or long name, QZ_GROUP_EXISTS. */
QZ_API QZ_NODISCARD qz_status qz_store_create_group(qz_store *store, const char *name, size_t name_len,
                                             const uint8_t group_id[32], const uint8_t self_id[32],
                                             uint32_t first_epoch);
/* Number of groups, and the index-th name in ascending byte order
 * (QZ_NOT_FOUND when index is not below the count). */
QZ_API QZ_NODISCARD qz_status qz_store_group_count(const qz_store *store, size_t *count_out);
QZ_API QZ_NODISCARD qz_status qz_store_group_name(const qz_store *store, size_t index, qz_buffer *name_out);
/* The group session's epoch and next index (either optional). */
QZ_API QZ_NODISCARD qz_status qz_store_group_info(const qz_store *store, const char *name, size_t name_len,
                                           uint32_t *epoch_out, uint64_t *next_index_out);
/* qz_group_encrypt, committed before the message is given. */
QZ_API QZ_NODISCARD qz_status qz_store_group_encrypt(qz_store *store, const char *name, size_t name_len,
                                              const uint8_t *content, size_t content_len, qz_buffer *message_out);
/* Opens a group message and commits the receiving state with its content as
 * a new group inbox item (id_out, sender_out, epoch_out, index_out each
 * optional). A message refused with QZ_UNKNOWN_SENDER or QZ_UNKNOWN_EPOCH
 * (not one from the group's own id) is held instead: the call gives QZ_OK,
 * *held_out is that refusal and every other output is empty; it is tried
 * again, in the same transaction, after every qz_store_add_group_record
 * that adds a receiving state for its sender (at most 100 held per sender
 * and 1,000 per group, the oldest dropped first). *held_out is QZ_OK when
 * the message opened. Every other refusal is the call's status and keeps
 * nothing. */
QZ_API QZ_NODISCARD qz_status qz_store_group_decrypt(qz_store *store, const char *name, size_t name_len,
                                              const uint8_t *message, size_t message_len, uint64_t *id_out,
                                              uint8_t sender_out[32], uint32_t *epoch_out, uint64_t *index_out,
                                              qz_buffer *content_out, qz_status *held_out);
/* Takes a record that arrived on the store channel `channel` (whose peer is
 * the record's sender): QZ_NO_CHANNEL, then qz_group_add's refusals.
 * *added_out (optional) as qz_group_add; when a receiving state was added,
 * the sender's held messages are tried again in ascending (epoch, index)
 * order and *released_out (optional) gets how many opened (now in the
 * inbox); those of a still unknown epoch stay held, the others are dropped. */
QZ_API QZ_NODISCARD qz_status qz_store_add_group_record(qz_store *store, const char *name, size_t name_len,
                                                 const char *channel, size_t channel_len, const uint8_t *record,
                                                 size_t record_len, int *added_out, size_t *released_out);
/* Queues the group's record into count store channels, in one transaction:
 * channel i is (channels[i], channel_lens[i]); seqs_out[i] and
 * envelopes_out[i] get its envelope. Any refusal (QZ_NO_CHANNEL,
 * QZ_REFUSED, QZ_EXHAUSTED) writes nothing to any channel. The arrays may
 * be NULL only when count is 0. */
QZ_API QZ_NODISCARD qz_status qz_store_distribute(qz_store *store, const char *name, size_t name_len,
                                           const char *const *channels, const size_t *channel_lens, size_t count,
                                           uint64_t *seqs_out, qz_buffer *envelopes_out);
/* qz_group_rotate, and the new record queued into count channels (as
 * qz_store_distribute; count 0: the caller distributes it next), all in one
 * transaction. record_out (optional) gets the record. */
QZ_API QZ_NODISCARD qz_status qz_store_rotate_group(qz_store *store, const char *name, size_t name_len,
                                             const char *const *channels, const size_t *channel_lens, size_t count,
                                             uint64_t *seqs_out, qz_buffer *envelopes_out, qz_buffer *record_out);
/* qz_group_remove(member_id), then as qz_store_rotate_group. */
QZ_API QZ_NODISCARD qz_status qz_store_remove_member(qz_store *store, const char *name, size_t name_len,
                                              const uint8_t member_id[32], const char *const *channels,
                                              const size_t *channel_lens, size_t count, uint64_t *seqs_out,
                                              qz_buffer *envelopes_out, qz_buffer *record_out);
/* Number of group inbox items, and the index-th, oldest first: id, sender,
 * epoch and message index (each optional) and content. QZ_NOT_FOUND when
 * index is not below the count. */
QZ_API QZ_NODISCARD qz_status qz_store_group_inbox_count(const qz_store *store, const char *name, size_t name_len,
                                                  size_t *count_out);
QZ_API QZ_NODISCARD qz_status qz_store_group_inbox_get(const qz_store *store, const char *name, size_t name_len,
                                                size_t index, uint64_t *id_out, uint8_t sender_out[32],
                                                uint32_t *epoch_out, uint64_t *msg_index_out,
                                                qz_buffer *content_out);
/* Removes the group inbox item of that id; QZ_NOT_FOUND if there is none. */
QZ_API QZ_NODISCARD qz_status qz_store_group_ack(qz_store *store, const char *name, size_t name_len, uint64_t id);
/* Number of messages the group holds for a record not yet taken. */
QZ_API QZ_NODISCARD qz_status qz_store_group_held_count(const qz_store *store, const char *name, size_t name_len,
                                                 size_t *count_out);

/* ---- Safety numbers: comparing identity keys ------------------------------ */

/* The safety number of the local party (identity public key, party id) and
 * the remote one: QZ_SAFETY_NUMBER_LEN decimal digits and a NUL in out,
 * the same on both devices (out holds QZ_SAFETY_NUMBER_LEN + 1 chars).
 * People compare it shown as 12 groups of 5. */
QZ_API QZ_NODISCARD qz_status qz_safety_number(const uint8_t local_key[32], const uint8_t local_id[32],
                                        const uint8_t remote_key[32], const uint8_t remote_id[32],
                                        char out[61]);
/* The form for a QR code (QZ_SAFETY_SCANNABLE_LEN bytes). */
QZ_API QZ_NODISCARD qz_status qz_safety_scannable(const uint8_t local_key[32], const uint8_t local_id[32],
                                           const uint8_t remote_key[32], const uint8_t remote_id[32],
                                           uint8_t out[61]);
/* *match_out is 1 only when own (this device's scannable form) and scanned
 * (the other device's) belong together, 0 for anything else, including a
 * wrong length or version (not an error). */
QZ_API QZ_NODISCARD qz_status qz_safety_compare_scanned(const uint8_t *own, size_t own_len, const uint8_t *scanned,
                                                 size_t scanned_len, int *match_out);

#ifdef __cplusplus
}
#endif

#endif /* QUENZEL_H */
