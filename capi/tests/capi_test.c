/* Drives every function of quenzel.h: main paths, every refusal an input
 * can provoke, the argument checks, and an allocation failure inside the
 * library (skipped with --no-oom, for runs under valgrind or a sanitizer,
 * whose allocators do not fail that way). Exits 0 only when every check
 * held; prints each failed check with its line. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/resource.h>
#include <unistd.h>

#include <sodium.h>

#include "quenzel.h"

/* Counts failed checks. CHECK, EXPECT and the apply loop in test_store_batches add to it, and main
   exits with 1 when it is not zero at the end. */
static int failures;
#ifdef QZ_TEST_FAILING_MALLOC
/* A failing allocator for the whole process: this program's malloc takes
 * the place of the C library's for every caller (the library's operator
 * new, SQLite, libsodium). Armed with n, the n-th call from then on fails
 * (0: the next one), once. Built only where no sanitizer owns malloc. */
extern void *__libc_malloc(size_t n);
/* Negative means disarmed. sweep_no_memory sets it to n just before a store call and back to -1
   right after. */
static long malloc_fails_in = -1;
/* The test defines malloc itself, so the library's allocations land here. While disarmed, every
   call goes straight on to the C library's own allocator. */
void *malloc(size_t n) {
    /* The post-decrement counts down once per call. Armed with 2, the first call leaves 1 and the
       second leaves 0; the third sees 0, returns NULL and leaves -1. So exactly one allocation
       fails, and the counter ends negative. */
    if (malloc_fails_in >= 0 && malloc_fails_in-- == 0) return NULL;
    return __libc_malloc(n);
}
#endif


/* The do/while(0) wrapper makes the macro one statement, so it works after an unbraced if or else,
   as the store tests use it. A failure is printed and counted but never aborts, so the later
   checks still run. */
#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

/* The call is evaluated once into got_, so its side effects happen once even though its status is
   printed. Both the result and the expected code are printed in the library's own words through
   qz_status_text. */
#define EXPECT(call, want)                                                                                 \
    do {                                                                                                   \
        const qz_status got_ = (call);                                                                     \
        if (got_ != (want)) {                                                                              \
            fprintf(stderr, "%s:%d: %s gave %s, expected %s\n", __FILE__, __LINE__, #call,                \
                    qz_status_text(got_), qz_status_text(want));                                           \
            ++failures;                                                                                    \
        }                                                                                                  \
    } while (0)

/* The fixed parties: a root secret shared by Alice and Bob, their
 * identifiers, and the times used for prekey expiry. */
static uint8_t root[32], alice_id[32], bob_id[32], seed[32];
/* later is now plus 3600 seconds. A prekey published to expire at later is valid at now and gone
   at later; one that expires at now is already pruned at now. */
static const uint64_t now = 1700000000u, later = 1700003600u;

/* Writes first, first+1, and so on, wrapping modulo 256. Since each party starts at a different
   byte, their 32-byte keys and identifiers never coincide. */
static void fill_pattern(uint8_t *p, size_t n, uint8_t first) {
    for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(first + i);
}

/* Alice's channel names herself first and Bob as the peer; Bob's names the two the other way
   round. Both use the same root, so what one queues the other can ingest. */
static void make_pair(qz_channel **alice, qz_channel **bob) {
    EXPECT(qz_channel_new(root, alice_id, bob_id, alice), QZ_OK);
    EXPECT(qz_channel_new(root, bob_id, alice_id, bob), QZ_OK);
}

/* Queues content on `from`; *seq and *env get its seq and envelope. */
static qz_status queue_take(qz_channel *from, const char *content, const qz_bundle *bundle, uint64_t *seq,
                            qz_buffer *env) {
    /* strlen leaves out the terminator, so the receiver's content compares against the same text
       without it. */
    return qz_channel_queue_envelope(from, (const uint8_t *)content, strlen(content), bundle, seq, env);
}

/* Queues content on `from` for its seq alone (*seq may be NULL). */
static qz_status queue_seq(qz_channel *from, const uint8_t *content, size_t len, uint64_t *seq) {
    /* The envelope is freed at once. The outbox keeps its own copy, which qz_channel_pending_get
       still returns later (shown in test_queue_envelope). */
    qz_buffer env = {0};
    const qz_status s = qz_channel_queue_envelope(from, content, len, NULL, seq, &env);
    qz_buffer_free(&env);
    return s;
}

/* `to` opens env, whose content must be `want`. */
static void expect_open(qz_channel *to, const qz_buffer *env, const char *want) {
    qz_buffer got = {0};
    EXPECT(qz_channel_ingest(to, env->data, env->len, &got), QZ_OK);
    /* The length test comes first, and an empty result skips memcmp, because an empty content may
       come back with data NULL. */
    CHECK(got.len == strlen(want) && (got.len == 0 || memcmp(got.data, want, got.len) == 0));
    qz_buffer_free(&got);
}

static void expect_refused(qz_channel *to, const qz_buffer *env, qz_status want) {
    /* got starts zeroed and must still be empty after the refusal: a refused ingest hands out
       nothing. */
    qz_buffer got = {0};
    EXPECT(qz_channel_ingest(to, env->data, env->len, &got), want);
    CHECK(got.data == NULL && got.len == 0);
}

static void test_status_and_version(void) {
    /* One fixed text per code, the refusals in the library's own words. */
    static const struct {
        qz_status s;
        const char *text;
    } table[] = {
        {QZ_OK, "OK"},
        {QZ_MALFORMED, "Malformed"},
        {QZ_UNKNOWN_PREKEY, "UnknownPrekey"},
        {QZ_CHAIN_MALFORMED, "Chain(Malformed)"},
        {QZ_CHAIN_REPLAY, "Chain(Replay)"},
        {QZ_CHAIN_TOO_MANY_SKIPPED, "Chain(TooManySkipped)"},
        {QZ_CHAIN_DECRYPT, "Chain(Decrypt)"},
        {QZ_TOO_LARGE, "TooLarge"},
        {QZ_CORRUPT, "Corrupt"},
        {QZ_INVALID_MIME, "InvalidMime"},
        {QZ_BAD_SIGNATURE, "BadSignature"},
        {QZ_INVALID_BUNDLE, "InvalidBundle"},
        {QZ_OUTBOX_FULL, "OutboxFull"},
        {QZ_PREKEY_STORE_FULL, "PrekeyStoreFull"},
        {QZ_NOT_PENDING, "NotPending"},
        {QZ_EXHAUSTED, "Exhausted"},
        {QZ_INVALID_ARGUMENT, "InvalidArgument"},
        {QZ_NO_MEMORY, "OutOfMemory"},
        {QZ_FAULT, "Fault"},
        {QZ_NOT_A_STORE, "NotAStore"},
        {QZ_NEWER_SCHEMA, "NewerSchema"},
        {QZ_WRONG_KEY, "WrongKey"},
        {QZ_DAMAGED, "Damaged"},
        {QZ_BUSY, "Busy"},
        {QZ_DISK_FULL, "DiskFull"},
        {QZ_IO, "Io"},
        {QZ_NO_CHANNEL, "NoChannel"},
        {QZ_CHANNEL_EXISTS, "ChannelExists"},
        {QZ_BAD_INPUT, "BadInput"},
        {QZ_REFUSED, "Refused"},
        {QZ_NOT_FOUND, "NotFound"},
        {QZ_ROLLED_BACK, "RolledBack"},
        {QZ_WRONG_GROUP, "WrongGroup"},
        {QZ_WRONG_SENDER, "WrongSender"},
        {QZ_UNKNOWN_SENDER, "UnknownSender"},
        {QZ_UNKNOWN_EPOCH, "UnknownEpoch"},
        {QZ_CONFLICT, "Conflict"},
        {QZ_STALE_EPOCH, "StaleEpoch"},
        {QZ_TOO_MANY_MEMBERS, "TooManyMembers"},
        {QZ_NO_GROUP, "NoGroup"},
        {QZ_GROUP_EXISTS, "GroupExists"},
    };
    /* Each known code maps to its fixed text. The table's order does not need to follow the enum
       values, because each row pairs a code with its own text. */
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) CHECK(strcmp(qz_status_text(table[i].s), table[i].text) == 0);
    /* A code below the range and a code one past the last known one both fall back to the same
       text, "Unknown". */
    CHECK(strcmp(qz_status_text(-1), "Unknown") == 0);
    CHECK(strcmp(qz_status_text(QZ_GROUP_EXISTS + 1), "Unknown") == 0);

    char want[32];
    /* The version string must equal the three header macros joined with dots, so the header and
       the linked library agree. */
    snprintf(want, sizeof want, "%d.%d.%d", QZ_VERSION_MAJOR, QZ_VERSION_MINOR, QZ_VERSION_PATCH);
    CHECK(strcmp(qz_version(), want) == 0);

    /* NULL and an already-empty buffer are both accepted, and the empty one stays empty. */
    qz_buffer_free(NULL);
    qz_buffer empty = {0};
    qz_buffer_free(&empty);
    CHECK(empty.data == NULL && empty.len == 0);
}

static void test_identity(void) {
    qz_identity *id = NULL, *same = NULL, *fresh = NULL;
    /* Two identities come from the same seed and one is generated fresh. The first two must agree
       on public key and signature; the fresh one must have a different key. */
    EXPECT(qz_identity_from_seed(seed, &id), QZ_OK);
    EXPECT(qz_identity_from_seed(seed, &same), QZ_OK);
    EXPECT(qz_identity_generate(&fresh), QZ_OK);
    uint8_t pk[32], pk_same[32], pk_fresh[32], sig[64], sig_same[64];
    EXPECT(qz_identity_public_key(id, pk), QZ_OK);
    EXPECT(qz_identity_public_key(same, pk_same), QZ_OK);
    EXPECT(qz_identity_public_key(fresh, pk_fresh), QZ_OK);
    CHECK(memcmp(pk, pk_same, 32) == 0 && memcmp(pk, pk_fresh, 32) != 0);

    const uint8_t msg[] = "signed words";
    EXPECT(qz_identity_sign(id, msg, sizeof msg, sig), QZ_OK);
    EXPECT(qz_identity_sign(same, msg, sizeof msg, sig_same), QZ_OK);
    /* Signing is deterministic: the same seed and the same message give identical 64-byte
       signatures. */
    CHECK(memcmp(sig, sig_same, 64) == 0);
    EXPECT(qz_verify(pk, msg, sizeof msg, sig), QZ_OK);
    /* Verification fails in three ways: under another key, with the message one byte shorter, and
       with one bit of the signature's last byte flipped. */
    EXPECT(qz_verify(pk_fresh, msg, sizeof msg, sig), QZ_BAD_SIGNATURE);
    EXPECT(qz_verify(pk, msg, sizeof msg - 1, sig), QZ_BAD_SIGNATURE);
    sig[63] ^= 0x10;
    EXPECT(qz_verify(pk, msg, sizeof msg, sig), QZ_BAD_SIGNATURE);
    /* The empty message, given as NULL with length 0. */
    EXPECT(qz_identity_sign(id, NULL, 0, sig), QZ_OK);
    EXPECT(qz_verify(pk, NULL, 0, sig), QZ_OK);

    qz_identity_free(id);
    qz_identity_free(same);
    qz_identity_free(fresh);
    /* qz_identity_free accepts NULL. */
    qz_identity_free(NULL);
}

/* Publish, serialise, parse and verify a bundle; then the whole exchange
 * with a prekey mix, and the refusals of ingest. */
static void test_bundle_and_exchange(void) {
    qz_identity *bob_identity = NULL;
    /* Bob's identity comes from the fixed seed, so the test knows the public key that bundle
       verification needs. */
    EXPECT(qz_identity_from_seed(seed, &bob_identity), QZ_OK);
    uint8_t bob_pk[32];
    EXPECT(qz_identity_public_key(bob_identity, bob_pk), QZ_OK);
    qz_channel *alice = NULL, *bob = NULL;
    make_pair(&alice, &bob);

    qz_bundle *published = NULL, *bundle = NULL;
    /* Publishing stores the prekey in Bob's channel, so the count rises to one. The returned
       bundle is what Alice will mix in. */
    EXPECT(qz_channel_publish_prekey(bob, bob_identity, later, &published), QZ_OK);
    size_t prekeys = 0;
    EXPECT(qz_channel_prekey_count(bob, &prekeys), QZ_OK);
    CHECK(prekeys == 1);
    qz_buffer wire = {0};
    /* The bundle is serialised and parsed back into a second object, and the two must report the
       same id and expiry. */
    EXPECT(qz_bundle_bytes(published, &wire), QZ_OK);
    CHECK(wire.len == QZ_BUNDLE_LEN);
    EXPECT(qz_bundle_parse(wire.data, wire.len, &bundle), QZ_OK);
    {
        /* The wire form is exactly QZ_BUNDLE_LEN bytes: one fewer or one
         * more does not parse. */
        qz_bundle *other = NULL;
        /* One byte longer than the wire form and zero-filled, so the short length and the long
           length can both be read from the same buffer. */
        uint8_t *longer = calloc(QZ_BUNDLE_LEN + 1, 1);
        memcpy(longer, wire.data, wire.len);
        EXPECT(qz_bundle_parse(longer, QZ_BUNDLE_LEN - 1, &other), QZ_MALFORMED);
        CHECK(other == NULL);
        EXPECT(qz_bundle_parse(longer, QZ_BUNDLE_LEN + 1, &other), QZ_MALFORMED);
        /* An empty input is a malformed bundle, not an argument error. */
        EXPECT(qz_bundle_parse(NULL, 0, &other), QZ_MALFORMED);
        free(longer);
    }
    uint8_t id_a[16], id_b[16];
    uint64_t expiry = 0;
    EXPECT(qz_bundle_info(published, id_a, &expiry), QZ_OK);
    /* Either out pointer may be NULL when the caller wants only the other value, or neither. */
    EXPECT(qz_bundle_info(bundle, id_b, NULL), QZ_OK);
    EXPECT(qz_bundle_info(bundle, NULL, NULL), QZ_OK);
    CHECK(memcmp(id_a, id_b, 16) == 0 && expiry == later);

    /* Verification: valid until the instant of expiry, under Bob's key only. */
    EXPECT(qz_bundle_verify(bundle, bob_pk, now), QZ_OK);
    /* Expiry is exclusive: one second before later still verifies, while at later itself the
       bundle is refused. */
    EXPECT(qz_bundle_verify(bundle, bob_pk, later - 1), QZ_OK);
    EXPECT(qz_bundle_verify(bundle, bob_pk, later), QZ_INVALID_BUNDLE);
    /* Verifying under a key that is not Bob's fails. alice_id serves only as 32 bytes that differ
       from his key. */
    EXPECT(qz_bundle_verify(bundle, alice_id, now), QZ_INVALID_BUNDLE);
    wire.data[100] ^= 1; /* inside the signature */
    qz_bundle *tampered = NULL;
    /* Parsing checks only the shape, so the tampered form still parses; the change is caught only
       by verify. */
    EXPECT(qz_bundle_parse(wire.data, wire.len, &tampered), QZ_OK);
    EXPECT(qz_bundle_verify(tampered, bob_pk, now), QZ_INVALID_BUNDLE);
    qz_bundle_free(tampered);
    qz_buffer_free(&wire);

    /* Alice: one plain envelope, then one mixed with Bob's bundle, then one
     * more; Bob gets the third before the mixed one. */
    qz_buffer e0 = {0}, e1 = {0}, e2 = {0};
    /* The 99s show that each call writes its seq. */
    uint64_t s0 = 99, s1 = 99, s2 = 99;
    EXPECT(queue_take(alice, "zero", NULL, &s0, &e0), QZ_OK);
    EXPECT(queue_take(alice, "one, mixed", bundle, &s1, &e1), QZ_OK);
    EXPECT(queue_take(alice, "two", NULL, &s2, &e2), QZ_OK);
    /* Alice's own sequence starts at 0 and rises by one per queued envelope, mixed or plain. */
    CHECK(s0 == 0 && s1 == 1 && s2 == 2);
    CHECK(e1.len > e0.len); /* the mix header travels in the envelope */

    expect_open(bob, &e0, "zero");
    /* A second ingest of e0 is a replay. */
    expect_refused(bob, &e0, QZ_CHAIN_REPLAY);
    expect_refused(bob, &e2, QZ_CHAIN_DECRYPT); /* the chain is re-seeded by e1 first */
    expect_open(bob, &e1, "one, mixed");
    EXPECT(qz_channel_prekey_count(bob, &prekeys), QZ_OK);
    CHECK(prekeys == 0);
    /* Opening e1 spent Bob's only prekey, so a redelivery of e1 finds no prekey to use. */
    expect_refused(bob, &e1, QZ_UNKNOWN_PREKEY); /* its prekey is consumed */
    /* e2 was refused before e1 re-seeded the chain; it opens now. */
    expect_open(bob, &e2, "two");

    /* Envelopes that do not authenticate or cannot be taken apart. */
    e0.data[e0.len - 1] ^= 1;
    /* A changed last byte makes the envelope fail to open. This is reported as Malformed, the same
       code as a truncated or empty input. */
    expect_refused(bob, &e0, QZ_MALFORMED);
    /* Only the first 7 bytes of e0: too short to be taken apart. */
    expect_refused(bob, &(qz_buffer){e0.data, 7}, QZ_MALFORMED);
    expect_refused(bob, &(qz_buffer){NULL, 0}, QZ_MALFORMED);
    {
        /* One byte over QZ_MAX_ENVELOPE is refused as Malformed, like the other inputs that cannot
           be taken apart. */
        qz_buffer long_env = {calloc(QZ_MAX_ENVELOPE + 1, 1), QZ_MAX_ENVELOPE + 1};
        expect_refused(bob, &long_env, QZ_MALFORMED);
        free(long_env.data);
    }

    /* The other direction works independently. */
    qz_buffer back = {0};
    uint64_t sb = 99;
    EXPECT(queue_take(bob, "back", NULL, &sb, &back), QZ_OK);
    /* Bob's outgoing sequence is his own. It starts at 0, whatever he has received. */
    CHECK(sb == 0);
    expect_open(alice, &back, "back");

    /* Outbox bookkeeping: three pending, mark and drop. */
    size_t n = 0, dropped = 9;
    /* Alice queued e0, e1 and e2 and marked none, so three are pending. */
    EXPECT(qz_channel_pending_count(alice, &n), QZ_OK);
    CHECK(n == 3);
    EXPECT(qz_channel_mark_delivered(alice, s1), QZ_OK);
    /* Marking the same seq twice, or a seq that was never queued, is refused as NotPending. */
    EXPECT(qz_channel_mark_delivered(alice, s1), QZ_NOT_PENDING);
    EXPECT(qz_channel_mark_delivered(alice, 77), QZ_NOT_PENDING);
    EXPECT(qz_channel_pending_count(alice, &n), QZ_OK);
    /* The delivered item no longer counts as pending, although it is held until dropped. */
    CHECK(n == 2);
    uint64_t seq = 0;
    qz_buffer env = {0};
    EXPECT(qz_channel_pending_get(alice, 1, &seq, &env), QZ_OK); /* index 1 of the pending is e2 */
    CHECK(seq == s2 && env.len == e2.len && memcmp(env.data, e2.data, env.len) == 0);
    qz_buffer_free(&env);
    CHECK(env.data == NULL && env.len == 0);
    /* With two pending, index 2 is out of range. */
    EXPECT(qz_channel_pending_get(alice, 2, &seq, &env), QZ_NOT_PENDING);
    /* The seq out may be NULL. */
    EXPECT(qz_channel_pending_get(alice, 0, NULL, &env), QZ_OK);
    qz_buffer_free(&env);
    /* Only e1 was marked delivered, so exactly one item is dropped. */
    EXPECT(qz_channel_drop_delivered(alice, &dropped), QZ_OK);
    CHECK(dropped == 1);
    /* A second drop, with NULL for the count, finds nothing and still succeeds. */
    EXPECT(qz_channel_drop_delivered(alice, NULL), QZ_OK);

    qz_buffer_free(&e0);
    qz_buffer_free(&e1);
    qz_buffer_free(&e2);
    qz_buffer_free(&back);
    qz_bundle_free(bundle);
    qz_bundle_free(published);
    /* qz_bundle_free accepts NULL. */
    qz_bundle_free(NULL);
    qz_channel_free(alice);
    qz_channel_free(bob);
    qz_identity_free(bob_identity);
}

/* Limits of queue and of the receiving window, each probed on both sides
 * with inputs that nothing else refuses. */
static void test_limits(void) {
    qz_channel *alice = NULL, *bob = NULL;
    make_pair(&alice, &bob);

    /* The longest plain content whose envelope fits in QZ_MAX_ENVELOPE:
     * 8 + ceil((4 + 1 + 9 + n + 16) / 256) * 256 + 16 <= 65536. */
    const size_t longest = 255 * 256 - 30;
    uint8_t *big = calloc(longest + 1, 1);
    uint64_t seq = 0;
    qz_buffer env = {0}, got = {0};
    EXPECT(qz_channel_queue_envelope(alice, big, longest + 1, NULL, &seq, &env), QZ_TOO_LARGE);
    EXPECT(qz_channel_queue_envelope(alice, big, longest, NULL, &seq, &env), QZ_OK);
    /* 8 + 65280 + 16 = 65304 bytes. */
    CHECK(env.len == 8 + 255 * 256 + 16); /* the padded frame cannot grow by another 256 */
    EXPECT(qz_channel_ingest(bob, env.data, env.len, &got), QZ_OK);
    CHECK(got.len == longest);
    qz_buffer_free(&got);
    qz_buffer_free(&env);
    free(big);

    /* The outbox holds QZ_MAX_OUTBOX items, delivered ones included, until
     * they are dropped. On the way, keep the envelope of seq 2001. */
    qz_buffer edge = {0};
    /* Each turn queues one envelope, then marks and drops the one queued before it. The outbox
       therefore holds at most two items while the sequence climbs to 2001. */
    for (uint64_t i = 1; i <= 2001; ++i) {
        EXPECT(queue_seq(alice, (const uint8_t *)"x", 1, &seq), QZ_OK);
        CHECK(seq == i);
        if (seq == 2001) EXPECT(qz_channel_pending_get(alice, 0, NULL, &edge), QZ_OK);
        /* Seq 0 is left pending by the longest-content check above; it is marked in the first
           turn. */
        EXPECT(qz_channel_mark_delivered(alice, i - 1), QZ_OK);
        EXPECT(qz_channel_drop_delivered(alice, NULL), QZ_OK);
    }
    /* One item is held now (seq 2001, pending). */
    for (int i = 1; i < QZ_MAX_OUTBOX; ++i) EXPECT(queue_seq(alice, NULL, 0, &seq), QZ_OK);
    /* The outbox is full, so the next queue is refused. */
    EXPECT(queue_seq(alice, NULL, 0, &seq), QZ_OUTBOX_FULL);
    EXPECT(qz_channel_mark_delivered(alice, 2001), QZ_OK);
    /* Marking an item delivered does not make room; only dropping does. */
    EXPECT(queue_seq(alice, NULL, 0, &seq), QZ_OUTBOX_FULL);
    EXPECT(qz_channel_drop_delivered(alice, NULL), QZ_OK);
    /* After the drop there is room again. The seq out may be NULL. */
    EXPECT(queue_seq(alice, NULL, 0, NULL), QZ_OK);

    /* The receiving window reaches 2000 indexes past the next expected one.
     * Bob has opened seq 0 (next 1): seq 2001 is at the edge and opens.
     * Dave has opened nothing (next 0): Carol's seq 2001 is one past the
     * edge, her seq 2000 at it. */
    expect_open(bob, &edge, "x");
    qz_buffer_free(&edge);
    qz_channel *carol = NULL, *dave = NULL;
    make_pair(&carol, &dave);
    qz_buffer at_edge = {0}, past_edge = {0};
    /* Carol marks and drops each envelope in the same turn as it is queued, so index 0 is always
       the one just queued. This keeps seq 2000 and seq 2001. */
    for (uint64_t i = 0; i <= 2001; ++i) {
        EXPECT(queue_seq(carol, (const uint8_t *)"y", 1, &seq), QZ_OK);
        if (seq == 2000) EXPECT(qz_channel_pending_get(carol, 0, NULL, &at_edge), QZ_OK);
        if (seq == 2001) EXPECT(qz_channel_pending_get(carol, 0, NULL, &past_edge), QZ_OK);
        EXPECT(qz_channel_mark_delivered(carol, i), QZ_OK);
        EXPECT(qz_channel_drop_delivered(carol, NULL), QZ_OK);
    }
    /* Dave expects seq 0 next, so seq 2001 is 2001 indexes ahead, one past the 2000 the window
       allows. */
    expect_refused(dave, &past_edge, QZ_CHAIN_TOO_MANY_SKIPPED);
    expect_open(dave, &at_edge, "y");
    /* Opening seq 2000 moved Dave's next expected index to 2001, so the envelope refused a moment
       ago now opens. */
    expect_open(dave, &past_edge, "y");
    qz_buffer_free(&at_edge);
    qz_buffer_free(&past_edge);
    qz_channel_free(carol);
    qz_channel_free(dave);

    /* The prekey store holds QZ_MAX_PREKEYS; pruning makes room. */
    qz_identity *id = NULL;
    EXPECT(qz_identity_from_seed(seed, &id), QZ_OK);
    qz_bundle *b = NULL;
    for (int i = 0; i < QZ_MAX_PREKEYS; ++i) {
        /* Only the first prekey expires at now; all the rest expire at later. */
        EXPECT(qz_channel_publish_prekey(bob, id, i == 0 ? now : later, &b), QZ_OK);
        qz_bundle_free(b);
    }
    /* The store is full. The bundle out is set to NULL on this refusal. */
    EXPECT(qz_channel_publish_prekey(bob, id, later, &b), QZ_PREKEY_STORE_FULL);
    CHECK(b == NULL);
    EXPECT(qz_channel_prune_prekeys(bob, now), QZ_OK); /* expiry at or before now goes */
    size_t count = 0;
    EXPECT(qz_channel_prekey_count(bob, &count), QZ_OK);
    /* Pruning at now removed exactly the one prekey whose expiry was now. */
    CHECK(count == QZ_MAX_PREKEYS - 1);
    EXPECT(qz_channel_publish_prekey(bob, id, later, &b), QZ_OK);
    qz_bundle_free(b);

    qz_identity_free(id);
    qz_channel_free(alice);
    qz_channel_free(bob);
}

static void test_snapshot_restore(void) {
    qz_identity *bob_identity = NULL;
    EXPECT(qz_identity_from_seed(seed, &bob_identity), QZ_OK);
    qz_channel *alice = NULL, *bob = NULL;
    make_pair(&alice, &bob);
    qz_bundle *b = NULL;
    /* Bob holds one prekey expiring at later. The bundle itself is not needed here. */
    EXPECT(qz_channel_publish_prekey(bob, bob_identity, later, &b), QZ_OK);
    qz_bundle_free(b);

    qz_buffer e0 = {0}, e1 = {0};
    uint64_t seq = 0;
    /* Alice queues two envelopes, and e0 is held back from Bob. Opening e1 makes Bob skip index 0
       and keep its key. */
    EXPECT(queue_take(alice, "first", NULL, &seq, &e0), QZ_OK);
    EXPECT(queue_take(alice, "second", NULL, &seq, &e1), QZ_OK);
    expect_open(bob, &e1, "second");

    /* Bob's snapshot keeps his prekey and his chain, not the key he skipped
     * for e0, which is still in flight. */
    qz_buffer snap = {0};
    EXPECT(qz_channel_snapshot(bob, &snap), QZ_OK);
    qz_channel *bob2 = NULL, *bob_late = NULL;
    /* Restored at now, the prekey is still valid and is kept. */
    EXPECT(qz_channel_restore(root, bob_id, alice_id, now, snap.data, snap.len, &bob2), QZ_OK);
    size_t count = 0;
    EXPECT(qz_channel_prekey_count(bob2, &count), QZ_OK);
    CHECK(count == 1);
    /* Restored at later, the prekey has expired, and the restore drops it. */
    EXPECT(qz_channel_restore(root, bob_id, alice_id, later, snap.data, snap.len, &bob_late), QZ_OK);
    EXPECT(qz_channel_prekey_count(bob_late, &count), QZ_OK);
    CHECK(count == 0); /* expired at `later` */
    /* The restored channel lacks the skipped key, and e0's index lies below its chain, so e0 is
       refused as a replay. */
    expect_refused(bob2, &e0, QZ_CHAIN_REPLAY);
    /* The live channel still has the key it kept for index 0. */
    expect_open(bob, &e0, "first");

    /* A snapshot is exactly one snapshot: truncated or extended, refused. */
    qz_channel *bad = (qz_channel *)&snap; /* any non-NULL value: must come back NULL */
    EXPECT(qz_channel_restore(root, bob_id, alice_id, now, snap.data, snap.len - 1, &bad), QZ_MALFORMED);
    /* On refusal, the call writes NULL over the non-NULL value. */
    CHECK(bad == NULL);
    uint8_t *longer = calloc(snap.len + 1, 1);
    memcpy(longer, snap.data, snap.len);
    EXPECT(qz_channel_restore(root, bob_id, alice_id, now, longer, snap.len + 1, &bad), QZ_MALFORMED);
    /* An empty input is malformed, not an argument error. */
    EXPECT(qz_channel_restore(root, bob_id, alice_id, now, NULL, 0, &bad), QZ_MALFORMED);
    free(longer);
    qz_buffer_free(&snap);

    /* Alice's restored outbox holds the same envelopes and goes on at the
     * next sequence number; Bob opens what the restored channel sends. */
    EXPECT(qz_channel_snapshot(alice, &snap), QZ_OK);
    qz_channel *alice2 = NULL;
    /* Restored with Alice's own id first, as at creation. */
    EXPECT(qz_channel_restore(root, alice_id, bob_id, now, snap.data, snap.len, &alice2), QZ_OK);
    qz_buffer_free(&snap);
    size_t n = 0;
    EXPECT(qz_channel_pending_count(alice2, &n), QZ_OK);
    /* Neither e0 nor e1 was marked delivered, and the snapshot keeps both. */
    CHECK(n == 2);
    qz_buffer again = {0};
    EXPECT(qz_channel_pending_get(alice2, 1, &seq, &again), QZ_OK);
    /* Index 1 is e1, byte for byte the envelope queued before the snapshot. */
    CHECK(seq == 1 && again.len == e1.len && memcmp(again.data, e1.data, e1.len) == 0);
    qz_buffer_free(&again);
    qz_buffer e2 = {0};
    EXPECT(queue_take(alice2, "third", NULL, &seq, &e2), QZ_OK);
    /* The restored sequence continues at 2 rather than starting again at 0. */
    CHECK(seq == 2);
    expect_open(bob, &e2, "third");

    qz_buffer_free(&e0);
    qz_buffer_free(&e1);
    qz_buffer_free(&e2);
    qz_channel_free(alice);
    qz_channel_free(alice2);
    qz_channel_free(bob);
    qz_channel_free(bob2);
    qz_channel_free(bob_late);
    qz_identity_free(bob_identity);
}

static void test_media(void) {
    /* Two full chunks plus 1000 bytes, so three chunks are needed. */
    const size_t size = 2 * QZ_MEDIA_CHUNK_SIZE + 1000;
    uint8_t *plain = malloc(size);
    fill_pattern(plain, size, 7);
    qz_manifest *m = NULL, *parsed = NULL;
    qz_buffer chunks = {0}, out = {0}, bytes = {0}, mime = {0};
    /* The media type is 9 bytes long, and 42 is the expiry that qz_manifest_info reads back below. */
    EXPECT(qz_media_encrypt(plain, size, "image/png", 9, 42, &m, &chunks), QZ_OK);
    /* All three chunks, the partial last one included, come out at the full sealed size. */
    CHECK(chunks.len == 3 * (size_t)QZ_MEDIA_SEALED_CHUNK_SIZE);
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len, &out), QZ_OK);
    CHECK(out.len == size && memcmp(out.data, plain, size) == 0);
    qz_buffer_free(&out);

    /* The manifest travels as bytes and decrypts the chunks on the far side. */
    EXPECT(qz_manifest_bytes(m, &bytes), QZ_OK);
    /* 101 fixed bytes plus the 9 bytes of the media type. */
    CHECK(bytes.len == 101 + 9);
    EXPECT(qz_manifest_parse(bytes.data, bytes.len, &parsed), QZ_OK);
    uint64_t real_size = 0, expiry = 0;
    /* The media type comes back in its own buffer, which the caller frees. */
    EXPECT(qz_manifest_info(parsed, &mime, &real_size, &expiry), QZ_OK);
    CHECK(mime.len == 9 && memcmp(mime.data, "image/png", 9) == 0 && real_size == size && expiry == 42);
    qz_buffer_free(&mime);
    /* Every out pointer may be NULL. */
    EXPECT(qz_manifest_info(parsed, NULL, NULL, NULL), QZ_OK);
    EXPECT(qz_media_decrypt(parsed, chunks.data, chunks.len, &out), QZ_OK);
    CHECK(out.len == size && memcmp(out.data, plain, size) == 0);
    qz_buffer_free(&out);

    /* Byte forms that are not a manifest: one byte short, one extra. */
    qz_manifest *none = NULL;
    /* One byte short is refused. The extended buffer below has the same prefix plus one more zero
       byte. */
    EXPECT(qz_manifest_parse(bytes.data, bytes.len - 1, &none), QZ_MALFORMED);
    uint8_t *longer = calloc(bytes.len + 1, 1);
    memcpy(longer, bytes.data, bytes.len);
    EXPECT(qz_manifest_parse(longer, bytes.len + 1, &none), QZ_MALFORMED);
    CHECK(none == NULL);
    free(longer);
    qz_buffer_free(&bytes);

    /* Chunks that do not belong: a flipped bit, one chunk missing, the last
     * one cut short. */
    chunks.data[QZ_MEDIA_SEALED_CHUNK_SIZE + 5] ^= 1;
    /* A single bit changed inside the second chunk fails the whole item. */
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len, &out), QZ_CORRUPT);
    /* The bit is flipped back, so the next refusals test only the length. */
    chunks.data[QZ_MEDIA_SEALED_CHUNK_SIZE + 5] ^= 1;
    /* Dropping the last whole chunk, and cutting one byte off the end, both give Corrupt. */
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len - QZ_MEDIA_SEALED_CHUNK_SIZE, &out), QZ_CORRUPT);
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len - 1, &out), QZ_CORRUPT);
    /* No chunks at all is Corrupt as well, and out stays empty through all four refusals. */
    EXPECT(qz_media_decrypt(m, NULL, 0, &out), QZ_CORRUPT);
    CHECK(out.data == NULL && out.len == 0);
    qz_buffer_free(&chunks);
    qz_manifest_free(m);
    qz_manifest_free(parsed);
    qz_manifest_free(NULL);
    free(plain);

    /* An empty item is one chunk and decrypts to nothing; the media type
     * may be 64 bytes, not 65; the plaintext 64 MiB, not one byte more. */
    char mime65[65];
    /* 65 bytes of 'a' with no terminator, used first with length 64 and then with 65. */
    memset(mime65, 'a', sizeof mime65);
    /* A NULL plaintext with length 0 is the empty item. It still produces one sealed chunk. */
    EXPECT(qz_media_encrypt(NULL, 0, mime65, 64, 0, &m, &chunks), QZ_OK);
    CHECK(chunks.len == QZ_MEDIA_SEALED_CHUNK_SIZE);
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len, &out), QZ_OK);
    /* An empty plaintext decrypts to data NULL and length 0. */
    CHECK(out.data == NULL && out.len == 0);
    qz_buffer_free(&chunks);
    qz_manifest_free(m);
    /* A 65-byte media type is over the 64-byte limit, and both outputs stay empty. */
    EXPECT(qz_media_encrypt(NULL, 0, mime65, 65, 0, &m, &chunks), QZ_TOO_LARGE);
    CHECK(m == NULL && chunks.data == NULL);
    /* The media type must be valid UTF-8 for the manifest to have a byte
     * form: a two-byte sequence passes, a lone continuation byte, an
     * encoded surrogate and an overlong form do not. */
    static const struct {
        const char *mime;
        qz_status want;
    } mimes[] = {
        {"caf\xc3\xa9", QZ_OK}, {"\xff", QZ_INVALID_MIME}, {"\xed\xa0\x80", QZ_INVALID_MIME}, {"\xc0\xaf", QZ_INVALID_MIME}};
    /* Each type must give its expected status. On success, the manifest must also survive a round
       trip through bytes and parse. */
    for (size_t i = 0; i < sizeof mimes / sizeof mimes[0]; ++i) {
        EXPECT(qz_media_encrypt(NULL, 0, mimes[i].mime, strlen(mimes[i].mime), 0, &m, &chunks), mimes[i].want);
        /* m is NULL after a refusal (as checked above for the 65-byte type), so only successful
           encryptions are round-tripped. */
        if (m != NULL) {
            qz_buffer wire = {0};
            qz_manifest *back = NULL;
            EXPECT(qz_manifest_bytes(m, &wire), QZ_OK);
            EXPECT(qz_manifest_parse(wire.data, wire.len, &back), QZ_OK);
            qz_manifest_free(back);
            qz_buffer_free(&wire);
        }
        qz_manifest_free(m);
        qz_buffer_free(&chunks);
    }
    /* One byte past QZ_MEDIA_MAX_SIZE, zero-filled. */
    uint8_t *huge = calloc((size_t)QZ_MEDIA_MAX_SIZE + 1, 1);
    EXPECT(qz_media_encrypt(huge, (size_t)QZ_MEDIA_MAX_SIZE + 1, NULL, 0, 0, &m, &chunks), QZ_TOO_LARGE);
    free(huge);
}

/* Every NULL that is not allowed, and lengths that cannot be real, give
 * QZ_INVALID_ARGUMENT before anything is read through a pointer. */
static void put_be32(uint8_t *p, uint32_t v) {
    /* Big-endian: the most significant byte goes first, so 2 becomes 00 00 00 02. */
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
static void put_be64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (56 - 8 * i));
}

/* Seals chunk `index` of `count` of an item (key, media id) the way the
 * media format defines it: nonce = first 12 bytes of
 * HMAC-SHA-256(key, "quenzel/v1/media/chunk-nonce" || id || index BE),
 * aad = id || index BE || count BE. */
static void seal_chunk(const uint8_t key[32], const uint8_t id[16], uint32_t index, uint32_t count,
                       const uint8_t *plain, size_t len, uint8_t *out) {
    /* The label is 28 characters. memcpy copies exactly those, without the terminator. */
    static const char label[] = "quenzel/v1/media/chunk-nonce";
    /* msg is label, media id and 4-byte index: 28 + 16 + 4 = 48 bytes. aad is id, index and count:
       16 + 4 + 4 = 24 bytes. */
    uint8_t msg[28 + 16 + 4], mac[32], aad[24];
    memcpy(msg, label, 28);
    memcpy(msg + 28, id, 16);
    put_be32(msg + 44, index);
    /* HMAC-SHA-256 gives 32 bytes. The IETF ChaCha20-Poly1305 call reads only the first 12 of them
       as its nonce. */
    crypto_auth_hmacsha256(mac, msg, sizeof msg, key);
    memcpy(aad, id, 16);
    put_be32(aad + 16, index);
    put_be32(aad + 20, count);
    unsigned long long clen = 0;
    /* The output is len + 16 bytes: the ciphertext followed by the Poly1305 tag. clen is not used
       further. */
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain, len, aad, sizeof aad, NULL, mac, key);
}

/* A set whose chunks are given one by one: an authentic item built here by
 * hand whose last chunk is 116 bytes (100 bytes of plaintext), which the
 * media format allows and the library opens; then the refusals. */
static void test_media_chunks(void) {
    /* libsodium must be initialised before the HMAC, hash and AEAD functions used here. A negative
       result means it could not be. */
    CHECK(sodium_init() >= 0);
    /* The last chunk's plaintext length. Sealed, it is 100 + 16 = 116 bytes. */
    enum { tail = 100 };
    const size_t size = QZ_MEDIA_CHUNK_SIZE + tail;
    uint8_t key[32], id[16], *plain = malloc(size);
    fill_pattern(key, 32, 0x31);
    fill_pattern(id, 16, 0x61);
    fill_pattern(plain, size, 9);
    /* c0 is a full sealed chunk of QZ_MEDIA_SEALED_CHUNK_SIZE bytes, on the heap. c1 is exactly
       116 bytes. */
    uint8_t *c0 = malloc(QZ_MEDIA_SEALED_CHUNK_SIZE), c1[tail + 16];
    /* Both chunks carry the same id and count 2, with indices 0 and 1, which bind each to its
       place in the item. */
    seal_chunk(key, id, 0, 2, plain, QZ_MEDIA_CHUNK_SIZE, c0);
    seal_chunk(key, id, 1, 2, plain + QZ_MEDIA_CHUNK_SIZE, tail, c1);

    /* The layout written below: id at 0, key at 16, plaintext size at 48, chunk count at 56,
       SHA-256 of the sealed chunks at 60, expiry at 92, and a zero at 100. That is 101 bytes, with
       no media type bytes after them. */
    uint8_t form[101];
    memcpy(form, id, 16);
    memcpy(form + 16, key, 32);
    put_be64(form + 48, size);
    put_be32(form + 56, 2);
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    /* The digest covers the sealed chunks in order, so a changed, missing or shortened chunk no
       longer matches it. */
    crypto_hash_sha256_update(&h, c0, QZ_MEDIA_SEALED_CHUNK_SIZE);
    crypto_hash_sha256_update(&h, c1, sizeof c1);
    crypto_hash_sha256_final(&h, form + 60);
    put_be64(form + 92, 0);
    form[100] = 0;
    qz_manifest *m = NULL;
    /* The hand-built form parses, so its layout agrees with what the library reads. */
    EXPECT(qz_manifest_parse(form, sizeof form, &m), QZ_OK);

    qz_chunk set[2] = {{c0, QZ_MEDIA_SEALED_CHUNK_SIZE}, {c1, sizeof c1}};
    qz_buffer out = {0};
    /* Chunks given as separate pointers and lengths: one full chunk and one short one. */
    EXPECT(qz_media_decrypt_chunks(m, set, 2, &out), QZ_OK);
    CHECK(out.len == size && memcmp(out.data, plain, size) == 0);
    qz_buffer_free(&out);
    /* The concatenated form opens the same set: only its last chunk is short. */
    uint8_t *joined = malloc(QZ_MEDIA_SEALED_CHUNK_SIZE + sizeof c1);
    memcpy(joined, c0, QZ_MEDIA_SEALED_CHUNK_SIZE);
    memcpy(joined + QZ_MEDIA_SEALED_CHUNK_SIZE, c1, sizeof c1);
    EXPECT(qz_media_decrypt(m, joined, QZ_MEDIA_SEALED_CHUNK_SIZE + sizeof c1, &out), QZ_OK);
    CHECK(out.len == size && memcmp(out.data, plain, size) == 0);
    qz_buffer_free(&out);
    free(joined);

    /* Refused with nothing returned: a chunk missing, one changed, a chunk
     * one byte shorter (it no longer matches the digest). */
    EXPECT(qz_media_decrypt_chunks(m, set, 1, &out), QZ_CORRUPT);
    CHECK(out.data == NULL && out.len == 0);
    c1[3] ^= 1;
    /* One byte of the short chunk is changed. */
    EXPECT(qz_media_decrypt_chunks(m, set, 2, &out), QZ_CORRUPT);
    c1[3] ^= 1;
    /* The short chunk's length is cut by one, so the digest no longer matches. */
    set[1].len -= 1;
    EXPECT(qz_media_decrypt_chunks(m, set, 2, &out), QZ_CORRUPT);
    CHECK(out.data == NULL && out.len == 0);
    /* With the length restored, the same set opens again, so the refusals changed nothing. */
    set[1].len += 1;
    EXPECT(qz_media_decrypt_chunks(m, set, 2, &out), QZ_OK);
    qz_buffer_free(&out);

    /* Argument checks. */
    const qz_chunk null_data = {NULL, 1};
    EXPECT(qz_media_decrypt_chunks(m, NULL, 2, &out), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt_chunks(m, &null_data, 1, &out), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt_chunks(NULL, set, 2, &out), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt_chunks(m, set, 2, NULL), QZ_INVALID_ARGUMENT);
    qz_manifest_free(m);
    free(c0);
    free(plain);
}

/* Queueing with the envelope returned: the seq and the envelope the outbox
 * keeps, which the peer opens; a refusal returns nothing. The seq-only
 * qz_channel_queue, kept for one release, is called here on purpose to show
 * it still queues (in the same sequence) and checks its arguments; its
 * deprecation warning is silenced for those calls only. */
static void test_queue_envelope(void) {
    qz_channel *alice = NULL, *bob = NULL;
    EXPECT(qz_channel_new(root, alice_id, bob_id, &alice), QZ_OK);
    EXPECT(qz_channel_new(root, bob_id, alice_id, &bob), QZ_OK);
    uint64_t seq = 99, kept_seq = 0;
    qz_buffer env = {0}, kept = {0}, content = {0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    /* The deprecated call takes seq 0 from the same counter that qz_channel_queue_envelope uses. */
    EXPECT(qz_channel_queue(alice, (const uint8_t *)"a", 1, NULL, &seq), QZ_OK);
    EXPECT(qz_channel_queue(NULL, (const uint8_t *)"a", 1, NULL, &seq), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_queue(alice, NULL, 1, NULL, &seq), QZ_INVALID_ARGUMENT);
    /* A length of SIZE_MAX cannot describe real memory. */
    EXPECT(qz_channel_queue(alice, (const uint8_t *)"a", SIZE_MAX, NULL, &seq), QZ_INVALID_ARGUMENT);
#pragma GCC diagnostic pop
    CHECK(seq == 0);
    EXPECT(qz_channel_queue_envelope(alice, (const uint8_t *)"hello", 5, NULL, &seq, &env), QZ_OK);
    /* The envelope call continues the same sequence at 1. */
    CHECK(seq == 1);
    /* Index 1, because seq 0 from the deprecated call is still pending at index 0. */
    EXPECT(qz_channel_pending_get(alice, 1, &kept_seq, &kept), QZ_OK);
    CHECK(kept_seq == 1 && kept.len == env.len && env.len > 0 && memcmp(kept.data, env.data, env.len) == 0);
    EXPECT(qz_channel_ingest(bob, env.data, env.len, &content), QZ_OK);
    CHECK(content.len == 5 && memcmp(content.data, "hello", 5) == 0);
    qz_buffer_free(&kept);
    qz_buffer_free(&content);
    qz_buffer_free(&env);

    uint8_t *big = calloc(QZ_MAX_ENVELOPE, 1);
    seq = 99;
    /* Content of QZ_MAX_ENVELOPE bytes cannot fit in an envelope of that size once it is framed. */
    EXPECT(qz_channel_queue_envelope(alice, big, QZ_MAX_ENVELOPE, NULL, &seq, &env), QZ_TOO_LARGE);
    /* On refusal, seq keeps its 99 and env stays empty. */
    CHECK(seq == 99 && env.data == NULL && env.len == 0);
    /* The seq out may be NULL; the envelope out may not. */
    EXPECT(qz_channel_queue_envelope(alice, NULL, 0, NULL, NULL, &env), QZ_OK);
    qz_buffer_free(&env);
    EXPECT(qz_channel_queue_envelope(alice, NULL, 0, NULL, &seq, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_queue_envelope(NULL, NULL, 0, NULL, &seq, &env), QZ_INVALID_ARGUMENT);
    free(big);
    qz_channel_free(alice);
    qz_channel_free(bob);
}

static void test_argument_checks(void) {
    qz_identity *id = NULL;
    qz_channel *ch = NULL;
    qz_bundle *b = NULL;
    qz_manifest *m = NULL;
    qz_buffer buf = {0}, chunks = {0};
    EXPECT(qz_identity_from_seed(seed, &id), QZ_OK);
    EXPECT(qz_channel_new(root, alice_id, bob_id, &ch), QZ_OK);
    EXPECT(qz_channel_publish_prekey(ch, id, later, &b), QZ_OK);
    /* A manifest and chunks for the media checks below: empty plaintext and no media type. */
    EXPECT(qz_media_encrypt(NULL, 0, NULL, 0, 0, &m, &chunks), QZ_OK);
    /* 64 zeroed bytes, used as any key, id or signature buffer. */
    uint8_t k[64] = {0};
    uint64_t u = 0;
    size_t n = 0;
    /* SIZE_MAX as a length is refused by every call below that takes one. */
    const size_t impossible = SIZE_MAX;
    /* A valid non-NULL pointer, so each refusal below comes from the single argument that was
       changed. */
    const uint8_t *p = k;

    qz_identity *id2 = NULL;
    EXPECT(qz_identity_generate(NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_from_seed(NULL, &id2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_from_seed(seed, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_public_key(NULL, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_public_key(id, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_sign(NULL, p, 1, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_sign(id, NULL, 1, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_sign(id, p, impossible, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_identity_sign(id, p, 1, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_verify(NULL, p, 1, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_verify(k, NULL, 1, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_verify(k, p, impossible, k), QZ_INVALID_ARGUMENT);
    EXPECT(qz_verify(k, p, 1, NULL), QZ_INVALID_ARGUMENT);

    qz_bundle *b2 = NULL;
    EXPECT(qz_bundle_parse(NULL, QZ_BUNDLE_LEN, &b2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_parse(p, impossible, &b2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_parse(p, 1, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_bytes(NULL, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_bytes(b, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_verify(NULL, k, 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_verify(b, NULL, 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_bundle_info(NULL, k, &u), QZ_INVALID_ARGUMENT);

    qz_channel *ch2 = NULL;
    EXPECT(qz_channel_new(NULL, k, k, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_new(k, NULL, k, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_new(k, k, NULL, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_new(k, k, k, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_queue_envelope(NULL, p, 1, NULL, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_queue_envelope(ch, NULL, 1, NULL, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_queue_envelope(ch, p, impossible, NULL, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_pending_count(NULL, &n), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_pending_count(ch, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_pending_get(NULL, 0, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_pending_get(ch, 0, &u, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_mark_delivered(NULL, 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_drop_delivered(NULL, &n), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_ingest(NULL, p, 8, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_ingest(ch, NULL, 8, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_ingest(ch, p, impossible, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_ingest(ch, p, 8, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_publish_prekey(NULL, id, 0, &b2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_publish_prekey(ch, NULL, 0, &b2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_publish_prekey(ch, id, 0, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_prune_prekeys(NULL, 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_prekey_count(NULL, &n), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_prekey_count(ch, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_snapshot(NULL, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_snapshot(ch, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(NULL, k, k, 0, p, 1, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(k, NULL, k, 0, p, 1, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(k, k, NULL, 0, p, 1, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(k, k, k, 0, NULL, 1, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(k, k, k, 0, p, impossible, &ch2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_channel_restore(k, k, k, 0, p, 1, NULL), QZ_INVALID_ARGUMENT);

    qz_manifest *m2 = NULL;
    EXPECT(qz_media_encrypt(NULL, 1, NULL, 0, 0, &m2, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_encrypt(p, impossible, NULL, 0, 0, &m2, &buf), QZ_INVALID_ARGUMENT);
    /* A NULL media type with a non-zero length. */
    EXPECT(qz_media_encrypt(p, 1, NULL, 1, 0, &m2, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_encrypt(p, 1, "x", impossible, 0, &m2, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_encrypt(p, 1, NULL, 0, 0, NULL, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_encrypt(p, 1, NULL, 0, 0, &m2, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt(NULL, chunks.data, chunks.len, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt(m, NULL, chunks.len, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt(m, chunks.data, impossible, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_media_decrypt(m, chunks.data, chunks.len, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_bytes(NULL, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_bytes(m, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_parse(NULL, 101, &m2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_parse(p, impossible, &m2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_parse(p, 1, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_manifest_info(NULL, &buf, &u, &u), QZ_INVALID_ARGUMENT);
    /* A range that wraps the address space is impossible even when short
     * of SIZE_MAX. */
    EXPECT(qz_channel_ingest(ch, (const uint8_t *)(UINTPTR_MAX - 3), 8, &buf), QZ_INVALID_ARGUMENT);
    /* None of the refused calls wrote a buffer or an object: every out value above stayed NULL. */
    CHECK(buf.data == NULL && id2 == NULL && b2 == NULL && ch2 == NULL && m2 == NULL);

    qz_buffer_free(&chunks);
    qz_manifest_free(m);
    qz_bundle_free(b);
    qz_channel_free(ch);
    qz_identity_free(id);
}


/* ---- Groups and safety numbers ------------------------------------------ */

static uint8_t group_id[32], carol_id[32];

/* `to` takes `from`'s current record as if it came on the channel with
 * `from_id`; *added must be `want_added`. */
static void hand_record(const qz_group *from, qz_group *to, const uint8_t from_id[32], int want_added) {
    qz_buffer rec = {0};
    int added = -1;
    EXPECT(qz_group_distribution(from, &rec), QZ_OK);
    /* A distribution record always has the fixed length QZ_GROUP_RECORD_LEN. */
    CHECK(rec.len == QZ_GROUP_RECORD_LEN);
    /* added starts at -1, so the check shows the call writes 1 for a newly known sender and 0 for
       one already held. */
    EXPECT(qz_group_add(to, rec.data, rec.len, from_id, &added), QZ_OK);
    CHECK(added == want_added);
    qz_buffer_free(&rec);
}

/* Three members in memory: records, one message read by two, the refusals
 * an input can provoke, rotation and removal, snapshot and restore. */
static void test_groups(void) {
    qz_group *a = NULL, *b = NULL, *c = NULL, *other = NULL;
    /* Alice and Bob start at epoch 0 and Carol at 3. other has a different group id. */
    EXPECT(qz_group_create(group_id, alice_id, 0, &a), QZ_OK);
    EXPECT(qz_group_create(group_id, bob_id, 0, &b), QZ_OK);
    EXPECT(qz_group_create(group_id, carol_id, 3, &c), QZ_OK);
    EXPECT(qz_group_create(root, alice_id, 0, &other), QZ_OK);
    uint32_t epoch = 0;
    uint64_t next = 9;
    EXPECT(qz_group_info(c, &epoch, &next), QZ_OK);
    /* Carol's epoch is the one given at creation, and her next index starts at 0. */
    CHECK(epoch == 3 && next == 0);

    qz_buffer msg = {0}, got = {0}, rec = {0};
    EXPECT(qz_group_encrypt(a, (const uint8_t *)"hello all", 9, &msg), QZ_OK);
    /* A 9-byte content makes a 413-byte group message. */
    CHECK(msg.len == 413);
    /* Bob has no record from Alice yet, so the sender is unknown and nothing is returned. */
    EXPECT(qz_group_decrypt(b, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_UNKNOWN_SENDER);
    CHECK(got.data == NULL);
    qz_buffer_free(&msg);

    hand_record(a, b, alice_id, 1);
    /* The same record handed over again is accepted, with added 0. */
    hand_record(a, b, alice_id, 0); /* a redelivery */
    hand_record(a, c, alice_id, 1);
    EXPECT(qz_group_distribution(a, &rec), QZ_OK);
    /* Refusals of add, in their order. */
    EXPECT(qz_group_add(b, rec.data, rec.len - 1, alice_id, NULL), QZ_MALFORMED);
    /* The record's sender is Alice, but it is presented as coming from Bob. */
    EXPECT(qz_group_add(b, rec.data, rec.len, bob_id, NULL), QZ_WRONG_SENDER);
    /* Alice's own record, given to Alice's session, is refused as coming from the wrong sender. */
    EXPECT(qz_group_add(a, rec.data, rec.len, alice_id, NULL), QZ_WRONG_SENDER);
    /* The record belongs to group_id, while other was created with root as its group id. */
    EXPECT(qz_group_add(other, rec.data, rec.len, alice_id, NULL), QZ_WRONG_GROUP);
    qz_buffer_free(&rec);

    EXPECT(qz_group_encrypt(a, (const uint8_t *)"hello all", 9, &msg), QZ_OK);
    uint8_t sender[32] = {0};
    uint64_t index = 9;
    EXPECT(qz_group_decrypt(b, msg.data, msg.len, sender, &epoch, &index, &got), QZ_OK);
    CHECK(got.len == 9 && memcmp(got.data, "hello all", 9) == 0);
    /* Index 1, because the first message, before Bob held the record, took index 0. */
    CHECK(memcmp(sender, alice_id, 32) == 0 && epoch == 0 && index == 1);
    qz_buffer_free(&got);
    /* The same message a second time is a replay. */
    EXPECT(qz_group_decrypt(b, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_CHAIN_REPLAY);
    EXPECT(qz_group_decrypt(other, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_WRONG_GROUP);
    /* One byte short is Malformed. Then a flipped last byte is reported as BadSignature. */
    EXPECT(qz_group_decrypt(c, msg.data, msg.len - 1, NULL, NULL, NULL, &got), QZ_MALFORMED);
    msg.data[msg.len - 1] ^= 1;
    EXPECT(qz_group_decrypt(c, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_BAD_SIGNATURE);
    msg.data[msg.len - 1] ^= 1;

    /* Carol's snapshot restores to a session that opens it too. */
    qz_buffer snap = {0};
    qz_group *c2 = NULL;
    EXPECT(qz_group_snapshot(c, &snap), QZ_OK);
    /* A snapshot one byte short does not restore, and c2 stays NULL. */
    EXPECT(qz_group_restore(snap.data, snap.len - 1, &c2), QZ_MALFORMED);
    CHECK(c2 == NULL);
    EXPECT(qz_group_restore(snap.data, snap.len, &c2), QZ_OK);
    /* Carol had not yet opened this message, so the restored session opens it. */
    EXPECT(qz_group_decrypt(c2, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_OK);
    CHECK(got.len == 9);
    qz_buffer_free(&got);
    qz_buffer_free(&snap);
    qz_group_free(c2);
    qz_buffer_free(&msg);

    /* Static, so zero-filled. It is one byte longer than group content may be. */
    static uint8_t big[QZ_GROUP_MAX_CONTENT + 1];
    EXPECT(qz_group_encrypt(a, big, sizeof big, &msg), QZ_TOO_LARGE);
    EXPECT(qz_group_encrypt(a, big, sizeof big - 1, &msg), QZ_OK);
    /* Content of QZ_GROUP_MAX_CONTENT bytes makes a 65437-byte message. */
    CHECK(msg.len == 65437);
    qz_buffer_free(&msg);

    /* Bob removes Carol: her old key stays readable to nobody new. */
    EXPECT(qz_group_remove(b, bob_id, &rec), QZ_WRONG_SENDER);
    /* Removing Carol returns a new record of Bob's. */
    EXPECT(qz_group_remove(b, carol_id, &rec), QZ_OK);
    CHECK(rec.len == QZ_GROUP_RECORD_LEN);
    /* Alice takes Bob's new record as if it came on her channel with Bob. */
    EXPECT(qz_group_add(a, rec.data, rec.len, bob_id, NULL), QZ_OK);
    qz_buffer_free(&rec);
    EXPECT(qz_group_encrypt(b, (const uint8_t *)"x", 1, &msg), QZ_OK);
    EXPECT(qz_group_decrypt(a, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_OK);
    qz_buffer_free(&got);
    /* Carol holds no record from Bob, so his new message has an unknown sender for her. */
    EXPECT(qz_group_decrypt(c, msg.data, msg.len, NULL, NULL, NULL, &got), QZ_UNKNOWN_SENDER);
    qz_buffer_free(&msg);
    /* Rotation moves Alice's epoch from 0 to 1 and returns a fresh record. The next-index out may
       be NULL. */
    EXPECT(qz_group_rotate(a, &rec), QZ_OK);
    EXPECT(qz_group_info(a, &epoch, NULL), QZ_OK);
    CHECK(epoch == 1);
    qz_buffer_free(&rec);

    /* Argument checks. */
    qz_group *none = (qz_group *)1;
    EXPECT(qz_group_create(NULL, alice_id, 0, &none), QZ_INVALID_ARGUMENT);
    CHECK(none == NULL);
    EXPECT(qz_group_decrypt(a, NULL, 5, NULL, NULL, NULL, &got), QZ_INVALID_ARGUMENT);
    EXPECT(qz_group_encrypt(NULL, NULL, 0, &msg), QZ_INVALID_ARGUMENT);
    EXPECT(qz_group_add(a, NULL, 0, NULL, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_group_distribution(a, NULL), QZ_INVALID_ARGUMENT);
    qz_group_free(NULL);
    qz_group_free(a);
    qz_group_free(b);
    qz_group_free(c);
    qz_group_free(other);
}

static void test_safety_numbers(void) {
    uint8_t ka[32], kb[32];
    fill_pattern(ka, 32, 0x21);
    fill_pattern(kb, 32, 0x51);
    char na[QZ_SAFETY_NUMBER_LEN + 1], nb[QZ_SAFETY_NUMBER_LEN + 1];
    /* Filled with 'x' first, so the strlen check shows the number is written with its terminator. */
    memset(na, 'x', sizeof na);
    EXPECT(qz_safety_number(ka, alice_id, kb, bob_id, na), QZ_OK);
    /* Computed from Bob's side with the parties swapped, the number must come out the same. */
    EXPECT(qz_safety_number(kb, bob_id, ka, alice_id, nb), QZ_OK);
    CHECK(strlen(na) == QZ_SAFETY_NUMBER_LEN && strcmp(na, nb) == 0);
    /* The number consists of digits only. */
    CHECK(strspn(na, "0123456789") == QZ_SAFETY_NUMBER_LEN);
    kb[0] ^= 1;
    /* One bit of one key changes the number. */
    EXPECT(qz_safety_number(ka, alice_id, kb, bob_id, nb), QZ_OK);
    CHECK(strcmp(na, nb) != 0);
    kb[0] ^= 1;

    uint8_t sa[QZ_SAFETY_SCANNABLE_LEN], sb[QZ_SAFETY_SCANNABLE_LEN];
    EXPECT(qz_safety_scannable(ka, alice_id, kb, bob_id, sa), QZ_OK);
    EXPECT(qz_safety_scannable(kb, bob_id, ka, alice_id, sb), QZ_OK);
    /* The scannable form starts with the byte 0x01. */
    CHECK(sa[0] == 0x01);
    int match = -1;
    EXPECT(qz_safety_compare_scanned(sa, sizeof sa, sb, sizeof sb, &match), QZ_OK);
    /* Each side's form, compared against the other side's, matches. */
    CHECK(match == 1);
    EXPECT(qz_safety_compare_scanned(sa, sizeof sa, sa, sizeof sa, &match), QZ_OK);
    /* A form compared with itself does not match; it has to come from the other party. */
    CHECK(match == 0);
    EXPECT(qz_safety_compare_scanned(sa, sizeof sa, sb, sizeof sb - 1, &match), QZ_OK);
    /* A length one byte short is no match rather than an error. Two empty inputs also give 0. */
    CHECK(match == 0);
    EXPECT(qz_safety_compare_scanned(NULL, 0, NULL, 0, &match), QZ_OK);
    CHECK(match == 0);
    EXPECT(qz_safety_compare_scanned(sa, sizeof sa, sb, sizeof sb, NULL), QZ_INVALID_ARGUMENT);
    /* A NULL identifier is an argument error. */
    EXPECT(qz_safety_number(ka, alice_id, kb, NULL, na), QZ_INVALID_ARGUMENT);
}

/* ---- Stores ---------------------------------------------------------------- */

/* A store file in a fresh directory, removed with its journal files. */
typedef struct {
    /* Holds the mkdtemp template, which mkdtemp rewrites in place with the directory's real name. */
    char dir[64];
    /* The store file inside dir. */
    char path[96];
} temp_store;

static void temp_store_make(temp_store *t, const char *name) {
    /* mkdtemp replaces the six X characters and creates the directory. A failure is counted by the
       check. */
    strcpy(t->dir, "/tmp/qz_capi_XXXXXX");
    CHECK(mkdtemp(t->dir) != NULL);
    snprintf(t->path, sizeof t->path, "%s/%s", t->dir, name);
}

static void temp_store_remove(const temp_store *t) {
    /* The store file and the side files SQLite may leave beside it. unlink fails on a file that is
       not there, and that failure is ignored. */
    static const char *const suffixes[] = {"", "-wal", "-shm", "-journal"};
    char p[128];
    for (size_t i = 0; i < sizeof suffixes / sizeof suffixes[0]; ++i) {
        snprintf(p, sizeof p, "%s%s", t->path, suffixes[i]);
        unlink(p);
    }
    /* rmdir succeeds only if every file in the directory was removed. */
    CHECK(rmdir(t->dir) == 0);
}

static uint8_t alice_key[32], bob_key[32];

/* Expands to two arguments, the name and its length without the terminator, which is how the store
   calls take names. */
#define NAME(s) (s), strlen(s)

static qz_store *open_store(const char *path, const uint8_t key[32]) {
    qz_store *s = NULL;
    /* Both numeric arguments are zero. A -1 in the first is refused in test_store_argument_checks. */
    EXPECT(qz_store_open(path, key, 0, 0, &s), QZ_OK);
    return s;
}

static size_t inbox_count(const qz_store *s, const char *name) {
    /* 99, so a count of 0 shows the call wrote it. */
    size_t n = 99;
    EXPECT(qz_store_inbox_count(s, NAME(name), &n), QZ_OK);
    return n;
}

/* `to` ingests env into channel `name`; the content must be `want`, and the
 * inbox item it made must hold it. Returns the item's id. */
static uint64_t store_open_env(qz_store *to, const char *name, const qz_buffer *env, const char *want) {
    qz_buffer got = {0}, kept = {0};
    uint64_t id = 0, kept_id = 1;
    EXPECT(qz_store_ingest(to, NAME(name), env->data, env->len, &id, &got), QZ_OK);
    CHECK(got.len == strlen(want) && memcmp(got.data, want, got.len) == 0);
    /* The new item is the last in the inbox, at index count - 1, and must carry the id the ingest
       returned. */
    EXPECT(qz_store_inbox_get(to, NAME(name), inbox_count(to, name) - 1, &kept_id, &kept), QZ_OK);
    CHECK(kept_id == id && kept.len == got.len && memcmp(kept.data, got.data, got.len) == 0);
    qz_buffer_free(&got);
    qz_buffer_free(&kept);
    return id;
}

/* Two parties, each with a store, talking through it: a prekey published
 * by Bob's store and mixed in by Alice's, outbox bookkeeping, the inbox
 * acknowledged exactly once across a reopen, and the refusals. */
static void test_store_exchange(void) {
    temp_store ta, tb;
    temp_store_make(&ta, "alice.qz");
    temp_store_make(&tb, "bob.qz");
    qz_store *alice = open_store(ta.path, alice_key), *bob = open_store(tb.path, bob_key);
    EXPECT(qz_store_create_channel(alice, NAME("bob"), root, alice_id, bob_id), QZ_OK);
    EXPECT(qz_store_create_channel(bob, NAME("alice"), root, bob_id, alice_id), QZ_OK);
    /* Creating a channel under an existing name is refused. */
    EXPECT(qz_store_create_channel(bob, NAME("alice"), root, bob_id, alice_id), QZ_CHANNEL_EXISTS);

    /* Bob's store signs the prekey with its own identity. */
    uint8_t bob_pk[32], alice_pk[32];
    EXPECT(qz_store_identity_public_key(bob, bob_pk), QZ_OK);
    EXPECT(qz_store_identity_public_key(alice, alice_pk), QZ_OK);
    /* Each store has its own identity. */
    CHECK(memcmp(bob_pk, alice_pk, 32) != 0);
    qz_bundle *bundle = NULL;
    EXPECT(qz_store_publish_prekey(bob, NAME("alice"), later, &bundle), QZ_OK);
    EXPECT(qz_bundle_verify(bundle, bob_pk, now), QZ_OK);
    /* The bundle is signed by Bob's store identity, so Alice's key does not verify it. */
    EXPECT(qz_bundle_verify(bundle, alice_pk, now), QZ_INVALID_BUNDLE);

    qz_buffer e0 = {0}, e1 = {0}, e2 = {0}, pending = {0};
    uint64_t s0 = 9, s1 = 9, s2 = 9, seq = 9;
    /* The first envelope is mixed with Bob's bundle. The third call passes NULL for the envelope
       out, which is allowed. */
    EXPECT(qz_store_queue(alice, NAME("bob"), (const uint8_t *)"zero, mixed", 11, bundle, &s0, &e0), QZ_OK);
    EXPECT(qz_store_queue(alice, NAME("bob"), (const uint8_t *)"one", 3, NULL, &s1, &e1), QZ_OK);
    EXPECT(qz_store_queue(alice, NAME("bob"), (const uint8_t *)"two", 3, NULL, &s2, NULL), QZ_OK);
    CHECK(s0 == 0 && s1 == 1 && s2 == 2);
    size_t n = 0;
    EXPECT(qz_store_pending_count(alice, NAME("bob"), &n), QZ_OK);
    CHECK(n == 3);
    EXPECT(qz_store_pending_get(alice, NAME("bob"), 1, &seq, &pending), QZ_OK);
    CHECK(seq == 1 && pending.len == e1.len && memcmp(pending.data, e1.data, e1.len) == 0);
    qz_buffer_free(&pending);
    /* e2 is read from the outbox, since the queue call did not hand it out. */
    EXPECT(qz_store_pending_get(alice, NAME("bob"), 2, &seq, &e2), QZ_OK);
    /* With three pending, index 3 is NotFound, the store's code where the channel calls give
       NotPending. */
    EXPECT(qz_store_pending_get(alice, NAME("bob"), 3, &seq, &pending), QZ_NOT_FOUND);
    CHECK(pending.data == NULL);

    const uint64_t id0 = store_open_env(bob, "alice", &e0, "zero, mixed");
    qz_buffer got = {0};
    uint64_t id = 77;
    /* The mixed envelope's prekey is spent; a plain one is a replay. */
    EXPECT(qz_store_ingest(bob, NAME("alice"), e0.data, e0.len, &id, &got), QZ_UNKNOWN_PREKEY);
    /* One byte short. */
    EXPECT(qz_store_ingest(bob, NAME("alice"), e1.data, e1.len - 1, &id, &got), QZ_MALFORMED);
    const uint64_t id1 = store_open_env(bob, "alice", &e1, "one");
    /* Each inbox item gets its own id. */
    CHECK(id1 != id0);
    EXPECT(qz_store_ingest(bob, NAME("alice"), e1.data, e1.len, &id, &got), QZ_CHAIN_REPLAY);
    /* After the refusals, id keeps 77, nothing is returned, and the inbox still holds two items. */
    CHECK(got.data == NULL && id == 77 && inbox_count(bob, "alice") == 2);

    /* Acknowledged once; the other item survives a reopen, and so does the
     * receiving chain: the replay is still refused, the next opens. */
    EXPECT(qz_store_ack(bob, NAME("alice"), id0), QZ_OK);
    /* An id that was already acknowledged is gone. */
    EXPECT(qz_store_ack(bob, NAME("alice"), id0), QZ_NOT_FOUND);
    qz_store_close(bob);
    /* A non-NULL value, so the check shows that a refused open writes NULL. */
    qz_store *wrong = (qz_store *)&n;
    /* Bob's store opened with Alice's key. */
    EXPECT(qz_store_open(tb.path, alice_key, 0, 0, &wrong), QZ_WRONG_KEY);
    CHECK(wrong == NULL);
    bob = open_store(tb.path, bob_key);
    /* The acknowledged item stayed gone across the close, and the other one survived it. */
    CHECK(inbox_count(bob, "alice") == 1);
    EXPECT(qz_store_inbox_get(bob, NAME("alice"), 0, &id, &got), QZ_OK);
    CHECK(id == id1 && got.len == 3 && memcmp(got.data, "one", 3) == 0);
    qz_buffer_free(&got);
    /* Index 1 is past the single item. */
    EXPECT(qz_store_inbox_get(bob, NAME("alice"), 1, &id, &got), QZ_NOT_FOUND);
    EXPECT(qz_store_ingest(bob, NAME("alice"), e1.data, e1.len, &id, &got), QZ_CHAIN_REPLAY);
    store_open_env(bob, "alice", &e2, "two");
    /* The spent prekey is still spent after the reopen. */
    EXPECT(qz_store_ingest(bob, NAME("alice"), e0.data, e0.len, &id, &got), QZ_UNKNOWN_PREKEY);

    /* A batch: each envelope its own result, out of order and with a
     * replay among them; a batch for a missing channel writes nothing. */
    qz_buffer e3 = {0}, e4 = {0};
    EXPECT(qz_store_queue(alice, NAME("bob"), (const uint8_t *)"three", 5, NULL, NULL, &e3), QZ_OK);
    EXPECT(qz_store_queue(alice, NAME("bob"), (const uint8_t *)"four", 4, NULL, NULL, &e4), QZ_OK);
    /* e4 comes before e3, with the already-opened e1 between them. */
    const uint8_t *const envs[3] = {e4.data, e1.data, e3.data};
    const size_t lens[3] = {e4.len, e1.len, e3.len};
    qz_status st[3];
    uint64_t ids[3];
    qz_buffer contents[3];
    /* There is no channel "nobody", so the whole batch is refused. */
    EXPECT(qz_store_ingest_batch(bob, NAME("nobody"), envs, lens, 3, st, ids, contents), QZ_NO_CHANNEL);
    /* contents was never initialised, so the check shows that the refused batch writes empty
       buffers. The inbox is unchanged. */
    CHECK(contents[0].data == NULL && contents[2].data == NULL && inbox_count(bob, "alice") == 2);
    EXPECT(qz_store_ingest_batch(bob, NAME("alice"), envs, lens, 3, st, ids, contents), QZ_OK);
    CHECK(st[0] == QZ_OK && st[1] == QZ_CHAIN_REPLAY && st[2] == QZ_OK);
    CHECK(contents[0].len == 4 && memcmp(contents[0].data, "four", 4) == 0);
    /* The replayed item gets no content and id 0. */
    CHECK(contents[1].data == NULL && ids[1] == 0);
    CHECK(contents[2].len == 5 && memcmp(contents[2].data, "three", 5) == 0);
    /* Two new items, four in all. */
    CHECK(ids[0] != ids[2] && inbox_count(bob, "alice") == 4);
    /* Index 3, the last, holds "three": it was ingested after "four" within the batch. */
    EXPECT(qz_store_inbox_get(bob, NAME("alice"), 3, &id, &got), QZ_OK);
    CHECK(id == ids[2] && got.len == 5 && memcmp(got.data, "three", 5) == 0);
    qz_buffer_free(&got);
    /* An empty batch with NULL arrays succeeds. */
    EXPECT(qz_store_ingest_batch(bob, NAME("alice"), NULL, NULL, 0, NULL, NULL, NULL), QZ_OK);
    for (size_t i = 0; i < 3; ++i) qz_buffer_free(&contents[i]);
    qz_buffer_free(&e3);
    qz_buffer_free(&e4);

    /* The prekey was consumed; prune counts only the expired ones. */
    qz_bundle *soon = NULL, *kept = NULL;
    /* One prekey expiring at now and one at later. */
    EXPECT(qz_store_publish_prekey(bob, NAME("alice"), now, &soon), QZ_OK);
    EXPECT(qz_store_publish_prekey(bob, NAME("alice"), later, &kept), QZ_OK);
    size_t pruned = 0;
    EXPECT(qz_store_prune_prekeys(bob, NAME("alice"), now, &pruned), QZ_OK);
    /* Pruning at now removes only the one that expires at now, and a second prune finds nothing. */
    CHECK(pruned == 1);
    EXPECT(qz_store_prune_prekeys(bob, NAME("alice"), now, &pruned), QZ_OK);
    CHECK(pruned == 0);

    /* Delivery bookkeeping on Alice's side. */
    EXPECT(qz_store_mark_delivered(alice, NAME("bob"), s0), QZ_OK);
    /* Marking an item that is already delivered, or a seq never queued, gives NotFound. */
    EXPECT(qz_store_mark_delivered(alice, NAME("bob"), s0), QZ_NOT_FOUND);
    EXPECT(qz_store_mark_delivered(alice, NAME("bob"), 99), QZ_NOT_FOUND);
    size_t dropped = 0;
    EXPECT(qz_store_drop_delivered(alice, NAME("bob"), &dropped), QZ_OK);
    CHECK(dropped == 1);
    EXPECT(qz_store_pending_count(alice, NAME("bob"), &n), QZ_OK);
    /* Alice queued five envelopes on this channel (seqs 0 to 4). s0 was dropped, leaving four. */
    CHECK(n == 4);

    /* A second opener of a held store. */
    qz_store *second = NULL;
    /* Alice's store is still open, so a second open of the same file gives Busy and writes NULL. */
    EXPECT(qz_store_open(ta.path, alice_key, 0, 0, &second), QZ_BUSY);
    CHECK(second == NULL);

    qz_buffer_free(&e0);
    qz_buffer_free(&e1);
    qz_buffer_free(&e2);
    qz_bundle_free(bundle);
    qz_bundle_free(soon);
    qz_bundle_free(kept);
    qz_store_close(alice);
    qz_store_close(bob);
    /* qz_store_close accepts NULL. */
    qz_store_close(NULL);
    temp_store_remove(&ta);
    temp_store_remove(&tb);
}

/* Channels by name: listing, the name limits, missing channels, export and
 * import; a file that is not a store; a passphrase store. */
static void test_store_channels(void) {
    temp_store t;
    temp_store_make(&t, "s.qz");
    qz_store *s = open_store(t.path, alice_key);
    char longest[QZ_STORE_MAX_NAME + 1];
    memset(longest, 'n', sizeof longest);
    /* One byte past QZ_STORE_MAX_NAME is refused; exactly the maximum is accepted. */
    EXPECT(qz_store_create_channel(s, longest, QZ_STORE_MAX_NAME + 1, root, alice_id, bob_id), QZ_BAD_INPUT);
    EXPECT(qz_store_create_channel(s, longest, QZ_STORE_MAX_NAME, root, alice_id, bob_id), QZ_OK);
    /* The empty name is refused. */
    EXPECT(qz_store_create_channel(s, "", 0, root, alice_id, bob_id), QZ_BAD_INPUT);
    EXPECT(qz_store_create_channel(s, NAME("b"), root, alice_id, bob_id), QZ_OK);

    qz_buffer buf = {0};
    /* Every per-channel call on a missing name gives NoChannel, and none of them writes the
       buffer. */
    EXPECT(qz_store_export_channel(s, NAME("none"), &buf), QZ_NO_CHANNEL);
    EXPECT(qz_store_queue(s, NAME("none"), (const uint8_t *)"x", 1, NULL, NULL, &buf), QZ_NO_CHANNEL);
    EXPECT(qz_store_ingest(s, NAME("none"), (const uint8_t *)"x", 1, NULL, &buf), QZ_NO_CHANNEL);
    size_t n = 0;
    EXPECT(qz_store_pending_count(s, NAME("none"), &n), QZ_NO_CHANNEL);
    EXPECT(qz_store_inbox_count(s, NAME("none"), &n), QZ_NO_CHANNEL);
    EXPECT(qz_store_ack(s, NAME("none"), 0), QZ_NO_CHANNEL);
    CHECK(buf.data == NULL);

    /* The export restores as a channel that continues the sequence. */
    EXPECT(qz_store_queue(s, NAME("b"), (const uint8_t *)"x", 1, NULL, NULL, NULL), QZ_OK);
    qz_buffer snap = {0};
    EXPECT(qz_store_export_channel(s, NAME("b"), &snap), QZ_OK);
    /* Importing under an existing name is refused. */
    EXPECT(qz_store_import_channel(s, NAME("b"), root, alice_id, bob_id, now, snap.data, snap.len), QZ_CHANNEL_EXISTS);
    /* A truncated export gives BadInput here, where qz_channel_restore gives Malformed. */
    EXPECT(qz_store_import_channel(s, NAME("a"), root, alice_id, bob_id, now, snap.data, snap.len - 1), QZ_BAD_INPUT);
    EXPECT(qz_store_import_channel(s, NAME("a"), root, alice_id, bob_id, now, snap.data, snap.len), QZ_OK);
    uint64_t seq = 0;
    EXPECT(qz_store_queue(s, NAME("a"), (const uint8_t *)"y", 1, NULL, &seq, NULL), QZ_OK);
    /* The imported channel continues at seq 1. */
    CHECK(seq == 1);
    qz_buffer_free(&snap);

    /* Names in ascending byte order. */
    EXPECT(qz_store_channel_count(s, &n), QZ_OK);
    CHECK(n == 3);
    /* Ascending byte order puts 'a' and 'b' before the name made of 'n' characters. The NULL entry
       marks the turn where that long name is checked in full. */
    static const char *const order[] = {"a", "b", NULL};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT(qz_store_channel_name(s, i, &buf), QZ_OK);
        if (order[i] != NULL) CHECK(buf.len == 1 && buf.data[0] == (uint8_t)order[i][0]);
        else CHECK(buf.len == QZ_STORE_MAX_NAME && memcmp(buf.data, longest, QZ_STORE_MAX_NAME) == 0);
        qz_buffer_free(&buf);
    }
    /* Index 3 is past the three channels. */
    EXPECT(qz_store_channel_name(s, 3, &buf), QZ_NOT_FOUND);
    qz_store_close(s);
    temp_store_remove(&t);

    /* A file of text is not a store, and opening it leaves it alone. */
    temp_store_make(&t, "text");
    FILE *f = fopen(t.path, "w");
    CHECK(f != NULL);
    /* 4096 bytes of 'x'. The loop does not run if fopen failed. */
    for (int i = 0; f != NULL && i < 4096; ++i) fputc('x', f);
    if (f != NULL) fclose(f);
    /* A non-NULL value, so the check shows the refusal writes NULL. */
    s = (qz_store *)&n;
    EXPECT(qz_store_open(t.path, alice_key, 0, 0, &s), QZ_NOT_A_STORE);
    CHECK(s == NULL);
    temp_store_remove(&t);

    /* Passphrase stores, with the smallest Argon2id costs. */
    temp_store_make(&t, "p.qz");
    /* A first cost of 0 is refused; 1, with 8192, is accepted. */
    EXPECT(qz_store_open_passphrase(t.path, NAME("words"), 0, 8192, 0, 0, &s), QZ_BAD_INPUT);
    EXPECT(qz_store_open_passphrase(t.path, NAME("words"), 1, 8192, 0, 0, &s), QZ_OK);
    EXPECT(qz_store_create_channel(s, NAME("c"), root, alice_id, bob_id), QZ_OK);
    qz_store_close(s);
    /* A passphrase one letter short does not open the store. */
    EXPECT(qz_store_open_passphrase(t.path, NAME("word"), 1, 8192, 0, 0, &s), QZ_WRONG_KEY);
    EXPECT(qz_store_open_passphrase(t.path, NAME("words"), 1, 8192, 0, 0, &s), QZ_OK);
    EXPECT(qz_store_channel_count(s, &n), QZ_OK);
    CHECK(n == 1);
    uint64_t gen = 0;
    EXPECT(qz_store_generation(s, &gen), QZ_OK);
    CHECK(gen == 1); /* one commit: the channel */
    qz_store_close(s);
    /* The rollback guard: a file below the generation the caller kept. */
    EXPECT(qz_store_open_passphrase_guarded(t.path, NAME("words"), 1, 8192, 0, 0, gen + 1, &s), QZ_ROLLED_BACK);
    CHECK(s == NULL);
    /* Exactly the kept generation opens. */
    EXPECT(qz_store_open_passphrase_guarded(t.path, NAME("words"), 1, 8192, 0, 0, gen, &s), QZ_OK);
    qz_store_close(s);
    temp_store_remove(&t);

    temp_store_make(&t, "g.qz");
    s = open_store(t.path, alice_key);
    EXPECT(qz_store_create_channel(s, NAME("c"), root, alice_id, bob_id), QZ_OK);
    EXPECT(qz_store_queue(s, NAME("c"), (const uint8_t *)"x", 1, NULL, NULL, &buf), QZ_OK);
    qz_buffer_free(&buf);
    EXPECT(qz_store_mark_delivered(s, NAME("c"), 5), QZ_NOT_FOUND); /* no commit */
    EXPECT(qz_store_generation(s, &gen), QZ_OK);
    /* Two commits: the channel and the queued envelope. */
    CHECK(gen == 2);
    EXPECT(qz_store_generation(NULL, &gen), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_generation(s, NULL), QZ_INVALID_ARGUMENT);
    qz_store_close(s);
    EXPECT(qz_store_open_guarded(t.path, alice_key, 0, 0, gen + 1, &s), QZ_ROLLED_BACK);
    CHECK(s == NULL);
    EXPECT(qz_store_open_guarded(t.path, alice_key, 0, 0, gen, &s), QZ_OK);
    qz_store_close(s);
    EXPECT(qz_store_open_guarded(t.path, NULL, 0, 0, gen, &s), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_open_guarded(t.path, alice_key, 0, 0, gen, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_open_passphrase_guarded(NULL, NAME("words"), 1, 8192, 0, 0, 0, &s), QZ_INVALID_ARGUMENT);
    temp_store_remove(&t);
}

/* NULL and impossible lengths, refused before the store is touched. */
static void test_store_argument_checks(void) {
    temp_store t;
    temp_store_make(&t, "s.qz");
    /* s2 starts non-NULL, so the first refusal's check shows it is cleared. */
    qz_store *s = open_store(t.path, alice_key), *s2 = (qz_store *)&t;
    EXPECT(qz_store_create_channel(s, NAME("c"), root, alice_id, bob_id), QZ_OK);
    /* One below SIZE_MAX, which is no real length either. */
    const size_t impossible = SIZE_MAX - 1;
    const uint8_t *p = root;
    /* buf starts non-empty, pointing at t, so the checks below show that refused calls reset it. */
    qz_buffer buf = {(uint8_t *)&t, 1};
    /* Likewise b starts non-NULL, and the refused publish resets it. */
    qz_bundle *b = (qz_bundle *)&t;
    size_t n = 0;
    uint64_t u = 0;
    uint8_t pk[32];
    EXPECT(qz_store_open(NULL, alice_key, 0, 0, &s2), QZ_INVALID_ARGUMENT);
    CHECK(s2 == NULL);
    EXPECT(qz_store_open(t.path, NULL, 0, 0, &s2), QZ_INVALID_ARGUMENT);
    /* A negative first numeric argument is refused. */
    EXPECT(qz_store_open(t.path, alice_key, -1, 0, &s2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_open(t.path, alice_key, 0, 0, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_open_passphrase(t.path, NULL, 3, 1, 8192, 0, 0, &s2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_open_passphrase(t.path, "w", impossible, 1, 8192, 0, 0, &s2), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_identity_public_key(NULL, pk), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_identity_public_key(s, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_channel_count(s, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_channel_name(NULL, 0, &buf), QZ_INVALID_ARGUMENT);
    CHECK(buf.data == NULL);
    EXPECT(qz_store_create_channel(s, NULL, 1, root, alice_id, bob_id), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_create_channel(s, NAME("d"), root, NULL, bob_id), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_import_channel(s, NAME("d"), root, alice_id, bob_id, now, p, impossible), QZ_INVALID_ARGUMENT);
    /* A name length that cannot be real. */
    EXPECT(qz_store_export_channel(s, "c", impossible, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_export_channel(s, NAME("c"), NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_queue(NULL, NAME("c"), p, 1, NULL, NULL, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_queue(s, NAME("c"), NULL, 1, NULL, NULL, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_pending_count(s, NAME("c"), NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_pending_get(s, NAME("c"), 0, &u, NULL), QZ_INVALID_ARGUMENT);
    /* A NULL name with length 1. */
    EXPECT(qz_store_mark_delivered(s, NULL, 1, 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_drop_delivered(NULL, NAME("c"), &n), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_ingest(s, NAME("c"), p, impossible, &u, &buf), QZ_INVALID_ARGUMENT);
    /* A range that starts four bytes below the top of the address space and runs 8 bytes wraps
       round. */
    EXPECT(qz_store_ingest(s, NAME("c"), (const uint8_t *)(UINTPTR_MAX - 3), 8, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_ingest(s, NAME("c"), p, 1, &u, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_inbox_count(s, NAME("c"), NULL), QZ_INVALID_ARGUMENT);
    {
        /* The second envelope is NULL with length 1. */
        const uint8_t *envs[2] = {p, NULL};
        size_t lens[2] = {1, 1};
        qz_status st[2];
        uint64_t ids[2];
        qz_buffer outs[2];
        EXPECT(qz_store_ingest_batch(s, NAME("c"), envs, lens, 2, st, ids, outs), QZ_INVALID_ARGUMENT);
        /* outs was never initialised, so the check shows that the refusal empties both. */
        CHECK(outs[0].data == NULL && outs[1].data == NULL);
        /* NULL with length 0 is acceptable. What the next call refuses is the impossible first
           length. */
        lens[1] = 0;
        lens[0] = impossible;
        EXPECT(qz_store_ingest_batch(s, NAME("c"), envs, lens, 2, st, ids, outs), QZ_INVALID_ARGUMENT);
        /* ids NULL while items are present is refused. */
        EXPECT(qz_store_ingest_batch(s, NAME("c"), envs, lens, 2, st, NULL, outs), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_ingest_batch(s, NAME("c"), NULL, lens, 1, st, ids, outs), QZ_INVALID_ARGUMENT);

        /* The same for queue_batch; and for apply, an unknown kind (0, a
         * zeroed op, included) or an unusable pair in any op. */
        outs[0] = outs[1] = (qz_buffer){(uint8_t *)&t, 1};
        EXPECT(qz_store_queue_batch(s, NAME("c"), envs, lens, 2, st, ids, outs), QZ_INVALID_ARGUMENT);
        CHECK(outs[0].data == NULL && outs[1].data == NULL);
        lens[0] = 1;
        envs[1] = NULL;
        lens[1] = 1;
        EXPECT(qz_store_queue_batch(s, NAME("c"), envs, lens, 2, st, ids, outs), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_queue_batch(s, NAME("c"), envs, lens, 1, st, NULL, outs), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_queue_batch(s, NAME("c"), NULL, lens, 1, st, ids, outs), QZ_INVALID_ARGUMENT);
        /* A NULL name with length 1. */
        EXPECT(qz_store_queue_batch(s, NULL, 1, envs, lens, 1, st, ids, outs), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_queue_batch(NULL, NAME("c"), envs, lens, 1, st, ids, outs), QZ_INVALID_ARGUMENT);
        /* A one-byte queue op on "c". It is paired with each bad op, and the whole call must be
           refused without the good op taking effect (pending stays 0 at the end). */
        const qz_store_op good = {QZ_STORE_OP_QUEUE, "c", 1, p, 1, 0};
        static const qz_store_op bad[] = {
            {0, "c", 1, NULL, 0, 0},
            {QZ_STORE_OP_ACK + 1, "c", 1, NULL, 0, 0},
            {QZ_STORE_OP_QUEUE, NULL, 1, NULL, 0, 0},
            {QZ_STORE_OP_INGEST, "c", 1, NULL, 1, 0},
            {QZ_STORE_OP_ACK, "c", 1, NULL, 3, 0},
            {QZ_STORE_OP_DROP_DELIVERED, "c", SIZE_MAX - 1, NULL, 0, 0},
        };
        /* Each bad op comes second in its pair, so the checks cover a bad op that follows a valid
           one. */
        for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
            const qz_store_op pair[2] = {good, bad[i]};
            outs[0] = outs[1] = (qz_buffer){(uint8_t *)&t, 1};
            EXPECT(qz_store_apply(s, pair, 2, st, ids, outs), QZ_INVALID_ARGUMENT);
            /* Both outputs are cleared, the good op's included. */
            CHECK(outs[0].data == NULL && outs[1].data == NULL);
        }
        /* A NULL outputs array with one op. */
        EXPECT(qz_store_apply(s, &good, 1, st, ids, NULL), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_apply(s, NULL, 1, st, ids, outs), QZ_INVALID_ARGUMENT);
        EXPECT(qz_store_apply(NULL, &good, 1, st, ids, outs), QZ_INVALID_ARGUMENT);
        /* A NULL store is refused even with no ops, whereas an empty apply on a real store
           succeeds. */
        EXPECT(qz_store_apply(NULL, NULL, 0, NULL, NULL, NULL), QZ_INVALID_ARGUMENT);
    }
    EXPECT(qz_store_inbox_get(s, NULL, 2, 0, &u, &buf), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_ack(NULL, NAME("c"), 0), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_publish_prekey(s, NAME("c"), later, NULL), QZ_INVALID_ARGUMENT);
    EXPECT(qz_store_publish_prekey(NULL, NAME("c"), later, &b), QZ_INVALID_ARGUMENT);
    /* b and buf were reset to NULL by the refusals. */
    CHECK(b == NULL && buf.data == NULL);
    EXPECT(qz_store_prune_prekeys(s, "c", impossible, now, &n), QZ_INVALID_ARGUMENT);
    /* None of them reached the channel. */
    EXPECT(qz_store_pending_count(s, NAME("c"), &n), QZ_OK);
    /* The refused queue calls left nothing pending on "c". */
    CHECK(n == 0);
    qz_store_close(s);
    temp_store_remove(&t);
}

/* Content too long for any envelope. */
static uint8_t too_long[QZ_MAX_ENVELOPE];

/* An operation of qz_store_apply on channel `ch`. */
static qz_store_op store_op(uint32_t kind, const char *ch, const qz_buffer *bytes, uint64_t number) {
    /* Field order: kind, channel name and its length, bytes and their length, number. */
    qz_store_op op = {kind, ch, strlen(ch), NULL, 0, number};
    /* Ops without bytes keep NULL and 0. */
    if (bytes != NULL) {
        op.bytes = bytes->data;
        op.bytes_len = bytes->len;
    }
    return op;
}

/* The batch calls: a result per item, refused items among good ones, one
 * commit for the lot, and a failure of the whole writing nothing. */
static void test_store_batches(void) {
    temp_store ta, tb;
    temp_store_make(&ta, "alice.qz");
    temp_store_make(&tb, "bob.qz");
    qz_store *alice = open_store(ta.path, alice_key), *bob = open_store(tb.path, bob_key);
    EXPECT(qz_store_create_channel(alice, NAME("bob"), root, alice_id, bob_id), QZ_OK);
    EXPECT(qz_store_create_channel(bob, NAME("alice"), root, bob_id, alice_id), QZ_OK);
    EXPECT(qz_store_create_channel(bob, NAME("carol"), root, bob_id, carol_id), QZ_OK);

    /* queue_batch: the refused content in the middle takes no seq. */
    const uint8_t *const contents[3] = {(const uint8_t *)"first", too_long, (const uint8_t *)"second"};
    const size_t lens[3] = {5, sizeof too_long, 6};
    qz_status st[3] = {QZ_FAULT, QZ_FAULT, QZ_FAULT};
    uint64_t seqs[3] = {9, 9, 9};
    qz_buffer envs[3] = {{0}, {0}, {0}};
    EXPECT(qz_store_queue_batch(alice, NAME("nobody"), contents, lens, 3, st, seqs, envs), QZ_NO_CHANNEL);
    /* The refused batch reset the outputs: seqs to 0 and statuses to QZ_OK, from the 9 and
       QZ_FAULT they started with. */
    CHECK(envs[0].data == NULL && envs[2].data == NULL && seqs[0] == 0 && st[1] == QZ_OK);
    uint64_t gen = 0, gen_after = 0;
    EXPECT(qz_store_generation(alice, &gen), QZ_OK);
    EXPECT(qz_store_queue_batch(alice, NAME("bob"), contents, lens, 3, st, seqs, envs), QZ_OK);
    EXPECT(qz_store_generation(alice, &gen_after), QZ_OK);
    /* Three items, one commit. */
    CHECK(gen_after == gen + 1);
    CHECK(st[0] == QZ_OK && st[1] == QZ_REFUSED && st[2] == QZ_OK);
    /* The refused item gets seq 0 and no envelope, and takes no seq, so "second" gets seq 1. */
    CHECK(seqs[0] == 0 && seqs[1] == 0 && seqs[2] == 1 && envs[1].data == NULL && envs[1].len == 0);
    size_t n = 0;
    EXPECT(qz_store_pending_count(alice, NAME("bob"), &n), QZ_OK);
    CHECK(n == 2);
    for (size_t i = 0; i < 3; i += 2) {
        qz_buffer kept = {0};
        uint64_t seq = 99;
        /* i is 0 or 2, so i / 2 reads indices 0 and 1: only the two accepted items are pending. */
        EXPECT(qz_store_pending_get(alice, NAME("bob"), i / 2, &seq, &kept), QZ_OK);
        CHECK(seq == seqs[i] && kept.len == envs[i].len && memcmp(kept.data, envs[i].data, kept.len) == 0);
        qz_buffer_free(&kept);
    }
    EXPECT(qz_store_queue_batch(alice, NAME("bob"), NULL, NULL, 0, NULL, NULL, NULL), QZ_OK);
    /* An empty batch still checks that the channel exists. */
    EXPECT(qz_store_queue_batch(alice, NAME("nobody"), NULL, NULL, 0, NULL, NULL, NULL), QZ_NO_CHANNEL);

    /* apply on Bob's two channels. Bob has opened "second" already and
     * queued one envelope for Alice; the batch opens "first" (then again,
     * a replay), queues for Carol, acknowledges, marks, drops, and meets a
     * missing channel, a missing id, a mark of a delivered item and a
     * content too long. */
    uint64_t second_id = 0, to_alice = 9;
    qz_buffer got = {0}, too = {too_long, sizeof too_long}, to_carol = {(uint8_t *)"to carol", 8};
    /* Bob opens "second" (seq 1) first, which skips seq 0 and keeps its key, so "first" can open
       inside the apply. */
    EXPECT(qz_store_ingest(bob, NAME("alice"), envs[2].data, envs[2].len, &second_id, &got), QZ_OK);
    qz_buffer_free(&got);
    /* Bob's reply to Alice, which the apply marks and drops. */
    EXPECT(qz_store_queue(bob, NAME("alice"), (const uint8_t *)"reply", 5, NULL, &to_alice, NULL), QZ_OK);
    /* Ops run in order, and later ones see earlier effects. The second ack finds second_id gone,
       the second ingest of "first" is a replay, and the second mark finds the item already
       delivered. */
    const qz_store_op ops[10] = {
        store_op(QZ_STORE_OP_INGEST, "alice", &envs[0], 0),
        store_op(QZ_STORE_OP_QUEUE, "carol", &to_carol, 0),
        store_op(QZ_STORE_OP_ACK, "alice", NULL, second_id),
        store_op(QZ_STORE_OP_ACK, "alice", NULL, second_id),
        store_op(QZ_STORE_OP_QUEUE, "nobody", &to_carol, 0),
        store_op(QZ_STORE_OP_INGEST, "alice", &envs[0], 0),
        store_op(QZ_STORE_OP_MARK_DELIVERED, "alice", NULL, to_alice),
        store_op(QZ_STORE_OP_MARK_DELIVERED, "alice", NULL, to_alice),
        store_op(QZ_STORE_OP_DROP_DELIVERED, "alice", NULL, 0),
        store_op(QZ_STORE_OP_QUEUE, "carol", &too, 0),
    };
    /* Op 9 carries too_long, which no envelope can hold. */
    static const qz_status want[10] = {QZ_OK,           QZ_OK, QZ_OK, QZ_NOT_FOUND, QZ_NO_CHANNEL,
                                       QZ_CHAIN_REPLAY, QZ_OK, QZ_NOT_FOUND, QZ_OK, QZ_REFUSED};
    qz_status ast[10];
    uint64_t nums[10];
    qz_buffer bufs[10];
    EXPECT(qz_store_generation(bob, &gen), QZ_OK);
    EXPECT(qz_store_apply(bob, ops, 10, ast, nums, bufs), QZ_OK);
    EXPECT(qz_store_generation(bob, &gen_after), QZ_OK);
    /* Ten ops, refused ones among them, make one commit. */
    CHECK(gen_after == gen + 1);
    for (size_t i = 0; i < 10; ++i) {
        if (ast[i] != want[i]) {
            fprintf(stderr, "%s:%d: apply op %zu gave %s, expected %s\n", __FILE__, __LINE__, i, qz_status_text(ast[i]),
                    qz_status_text(want[i]));
            ++failures;
        }
        /* From op 2 on, no op returns bytes. Each number is 0 except op 8's, the drop, whose
           number is the count dropped. */
        if (i >= 2) CHECK(bufs[i].data == NULL && (nums[i] == 0 || i == 8));
    }
    /* The inbox id for "first" differs from second_id. */
    CHECK(bufs[0].len == 5 && memcmp(bufs[0].data, "first", 5) == 0 && nums[0] != second_id);
    /* Seq 0 on Bob's new channel to Carol. The envelope is longer than its 8-byte content. */
    CHECK(nums[1] == 0 && bufs[1].len > 8);
    /* The drop removed the one reply that op 6 marked delivered. */
    CHECK(nums[8] == 1);
    /* What committed: "first" in the inbox in place of "second", the
     * envelope for Carol pending, nothing left pending for Alice. */
    uint64_t id = 0;
    EXPECT(qz_store_inbox_get(bob, NAME("alice"), 0, &id, &got), QZ_OK);
    /* "second" was acknowledged, so "first" is the only inbox item. */
    CHECK(inbox_count(bob, "alice") == 1 && id == nums[0] && got.len == 5 && memcmp(got.data, "first", 5) == 0);
    qz_buffer_free(&got);
    EXPECT(qz_store_pending_get(bob, NAME("carol"), 0, &id, &got), QZ_OK);
    /* The pending seq is written into id here, and it is 0. */
    CHECK(id == 0 && got.len == bufs[1].len && memcmp(got.data, bufs[1].data, got.len) == 0);
    qz_buffer_free(&got);
    EXPECT(qz_store_pending_count(bob, NAME("alice"), &n), QZ_OK);
    CHECK(n == 0);
    EXPECT(qz_store_pending_count(bob, NAME("carol"), &n), QZ_OK);
    CHECK(n == 1);
    /* An empty apply on a real store succeeds. */
    EXPECT(qz_store_apply(bob, NULL, 0, NULL, NULL, NULL), QZ_OK);

    for (size_t i = 0; i < 10; ++i) qz_buffer_free(&bufs[i]);
    for (size_t i = 0; i < 3; ++i) qz_buffer_free(&envs[i]);
    qz_store_close(alice);
    qz_store_close(bob);
    temp_store_remove(&ta);
    temp_store_remove(&tb);
}


/* Static, so zero-filled, and one byte over QZ_GROUP_MAX_CONTENT. */
static uint8_t big_content[QZ_GROUP_MAX_CONTENT + 1];

/* Ingests every pending envelope of `from`'s channel `ch` into `to`'s
 * channel `back` and gives each content, a record, to `to`'s group "g". */
static void store_pass_records(qz_store *from, const char *ch, qz_store *to, const char *back, size_t want_released) {
    size_t n = 0;
    EXPECT(qz_store_pending_count(from, NAME(ch), &n), QZ_OK);
    /* n is read once. Each turn takes index 0, because a marked item leaves the pending count and
       the pending index. */
    for (size_t i = 0; i < n; ++i) {
        qz_buffer env = {0}, rec = {0};
        uint64_t seq = 0, id = 0;
        size_t released = 99;
        int added = -1;
        EXPECT(qz_store_pending_get(from, NAME(ch), 0, &seq, &env), QZ_OK);
        EXPECT(qz_store_ingest(to, NAME(back), env.data, env.len, &id, &rec), QZ_OK);
        CHECK(rec.len == QZ_GROUP_RECORD_LEN);
        /* released is how many held group messages this record let open; the caller states how
           many it expects. */
        EXPECT(qz_store_add_group_record(to, NAME("g"), NAME(back), rec.data, rec.len, &added, &released), QZ_OK);
        CHECK(added == 1 && released == want_released);
        EXPECT(qz_store_ack(to, NAME(back), id), QZ_OK);
        /* Marked but not dropped. A later pass still sees only the undelivered items. */
        EXPECT(qz_store_mark_delivered(from, NAME(ch), seq), QZ_OK);
        qz_buffer_free(&env);
        qz_buffer_free(&rec);
    }
}

/* Groups in two stores: distribution through the channels, a message held
 * until its record comes, the group inbox across a reopen, rotation with
 * distribution in one call, and the refusals. */
static void test_store_groups(void) {
    temp_store ta, tb;
    temp_store_make(&ta, "ga.qz");
    temp_store_make(&tb, "gb.qz");
    qz_store *alice = open_store(ta.path, alice_key), *bob = open_store(tb.path, bob_key);
    EXPECT(qz_store_create_channel(alice, NAME("bob"), root, alice_id, bob_id), QZ_OK);
    EXPECT(qz_store_create_channel(bob, NAME("alice"), root, bob_id, alice_id), QZ_OK);
    EXPECT(qz_store_create_group(alice, NAME("g"), group_id, alice_id, 0), QZ_OK);
    EXPECT(qz_store_create_group(bob, NAME("g"), group_id, bob_id, 0), QZ_OK);
    /* Creating the same group name twice is refused, and so is the empty name. */
    EXPECT(qz_store_create_group(bob, NAME("g"), group_id, bob_id, 0), QZ_GROUP_EXISTS);
    EXPECT(qz_store_create_group(bob, "", 0, group_id, bob_id, 0), QZ_BAD_INPUT);
    size_t count = 0;
    qz_buffer name = {0};
    EXPECT(qz_store_group_count(bob, &count), QZ_OK);
    CHECK(count == 1);
    EXPECT(qz_store_group_name(bob, 0, &name), QZ_OK);
    CHECK(name.len == 1 && name.data[0] == 'g');
    qz_buffer_free(&name);
    EXPECT(qz_store_group_name(bob, 1, &name), QZ_NOT_FOUND);

    /* A message that overtakes its record is held, then opens. */
    qz_buffer msg = {0}, got = {0};
    qz_status held = QZ_FAULT;
    EXPECT(qz_store_group_encrypt(alice, NAME("g"), (const uint8_t *)"early", 5, &msg), QZ_OK);
    /* The call succeeds while the message is held: held says why, and no content is returned. */
    EXPECT(qz_store_group_decrypt(bob, NAME("g"), msg.data, msg.len, NULL, NULL, NULL, NULL, &got, &held), QZ_OK);
    CHECK(held == QZ_UNKNOWN_SENDER && got.data == NULL);
    EXPECT(qz_store_group_held_count(bob, NAME("g"), &count), QZ_OK);
    CHECK(count == 1);
    qz_buffer_free(&msg);

    const char *to_bob[1] = {"bob"};
    const size_t to_bob_len[1] = {3};
    const char *to_nowhere[2] = {"bob", "nobody"};
    const size_t to_nowhere_len[2] = {3, 6};
    uint64_t seqs[2] = {0};
    qz_buffer envs[2] = {{0}, {0}};
    /* With one of the two channels missing, the whole distribution is refused and nothing is
       queued, not even on "bob". */
    EXPECT(qz_store_distribute(alice, NAME("g"), to_nowhere, to_nowhere_len, 2, seqs, envs), QZ_NO_CHANNEL);
    CHECK(envs[0].data == NULL);
    EXPECT(qz_store_pending_count(alice, NAME("bob"), &count), QZ_OK);
    CHECK(count == 0);
    EXPECT(qz_store_distribute(alice, NAME("g"), to_bob, to_bob_len, 1, seqs, envs), QZ_OK);
    /* The envelope wraps the record and is longer than it. */
    CHECK(envs[0].len > QZ_GROUP_RECORD_LEN);
    qz_buffer_free(&envs[0]);
    store_pass_records(alice, "bob", bob, "alice", 0); /* the early message is below the record: dropped */
    EXPECT(qz_store_group_held_count(bob, NAME("g"), &count), QZ_OK);
    CHECK(count == 0);
    EXPECT(qz_store_group_encrypt(alice, NAME("g"), (const uint8_t *)"late", 4, &msg), QZ_OK);

    /* 9s and zeros, so the checks show that each out value is written. */
    uint64_t id = 0, index = 9;
    uint32_t epoch = 9;
    uint8_t sender[32] = {0};
    EXPECT(qz_store_group_decrypt(bob, NAME("g"), msg.data, msg.len, &id, sender, &epoch, &index, &got, &held), QZ_OK);
    CHECK(held == QZ_OK && got.len == 4 && memcmp(got.data, "late", 4) == 0);
    /* Index 1, because "early" took index 0. */
    CHECK(memcmp(sender, alice_id, 32) == 0 && epoch == 0 && index == 1);
    qz_buffer_free(&got);
    EXPECT(qz_store_group_decrypt(bob, NAME("g"), msg.data, msg.len, NULL, NULL, NULL, NULL, &got, &held), QZ_CHAIN_REPLAY);
    /* "h" is not a group in Bob's store. */
    EXPECT(qz_store_group_decrypt(bob, NAME("h"), msg.data, msg.len, NULL, NULL, NULL, NULL, &got, &held), QZ_NO_GROUP);
    /* The held out pointer may not be NULL. */
    EXPECT(qz_store_group_decrypt(bob, NAME("g"), msg.data, msg.len, NULL, NULL, NULL, NULL, &got, NULL),
           QZ_INVALID_ARGUMENT);
    qz_buffer_free(&msg);

    /* A message rotated past what Bob holds waits; the rotation's record,
     * queued in the same call, releases it. */
    qz_buffer rec = {0};
    /* Rotation and distribution to Bob in one call. rec is the new record and envs[0] its
       envelope. */
    EXPECT(qz_store_rotate_group(alice, NAME("g"), to_bob, to_bob_len, 1, seqs, envs, &rec), QZ_OK);
    CHECK(rec.len == QZ_GROUP_RECORD_LEN && envs[0].len > 0);
    qz_buffer_free(&rec);
    qz_buffer_free(&envs[0]);
    EXPECT(qz_store_group_encrypt(alice, NAME("g"), (const uint8_t *)"next", 4, &msg), QZ_OK);
    /* Bob knows only Alice's epoch 0, so the epoch-1 message is held. */
    EXPECT(qz_store_group_decrypt(bob, NAME("g"), msg.data, msg.len, NULL, NULL, NULL, NULL, &got, &held), QZ_OK);
    CHECK(held == QZ_UNKNOWN_EPOCH);
    qz_buffer_free(&msg);
    /* The held message is kept across the close. */
    qz_store_close(bob);
    bob = open_store(tb.path, bob_key);
    /* The rotation's record releases one held message. */
    store_pass_records(alice, "bob", bob, "alice", 1);

    EXPECT(qz_store_group_inbox_count(bob, NAME("g"), &count), QZ_OK);
    /* "late" and "next"; "early" was dropped. */
    CHECK(count == 2);
    EXPECT(qz_store_group_inbox_get(bob, NAME("g"), 1, &id, sender, &epoch, &index, &got), QZ_OK);
    /* "next" is index 0 of Alice's epoch 1. */
    CHECK(got.len == 4 && memcmp(got.data, "next", 4) == 0 && epoch == 1 && index == 0);
    qz_buffer_free(&got);
    /* Every out pointer except the content buffer may be NULL. */
    EXPECT(qz_store_group_inbox_get(bob, NAME("g"), 2, NULL, NULL, NULL, NULL, &got), QZ_NOT_FOUND);
    EXPECT(qz_store_group_ack(bob, NAME("g"), id), QZ_OK);
    EXPECT(qz_store_group_ack(bob, NAME("g"), id), QZ_NOT_FOUND);

    /* Bob cannot remove himself. */
    EXPECT(qz_store_remove_member(bob, NAME("g"), bob_id, NULL, NULL, 0, NULL, NULL, &rec), QZ_WRONG_SENDER);
    /* Removing Alice, with no channels to distribute to and NULL for every output. */
    EXPECT(qz_store_remove_member(bob, NAME("g"), alice_id, NULL, NULL, 0, NULL, NULL, NULL), QZ_OK);
    EXPECT(qz_store_group_info(bob, NAME("g"), &epoch, NULL), QZ_OK);
    /* Bob's own epoch, 0 at creation, is 1 after the removal. */
    CHECK(epoch == 1);
    EXPECT(qz_store_group_encrypt(bob, NAME("g"), big_content, QZ_GROUP_MAX_CONTENT + 1, &msg), QZ_TOO_LARGE);
    /* The channel is checked before the record: "nobody" gives NoChannel, while an empty record on
       "alice" gives Malformed. */
    EXPECT(qz_store_add_group_record(bob, NAME("g"), NAME("nobody"), NULL, 0, NULL, NULL), QZ_NO_CHANNEL);
    EXPECT(qz_store_add_group_record(bob, NAME("g"), NAME("alice"), NULL, 0, NULL, NULL), QZ_MALFORMED);
    /* NULL names with a count of 1. */
    EXPECT(qz_store_distribute(bob, NAME("g"), NULL, NULL, 1, seqs, envs), QZ_INVALID_ARGUMENT);
    /* Non-NULL values in the outputs, to show that the refused rotation clears them. */
    envs[0].data = (uint8_t *)1;
    envs[0].len = 1;
    rec.data = (uint8_t *)1;
    rec.len = 1;
    EXPECT(qz_store_rotate_group(NULL, NAME("g"), to_bob, to_bob_len, 1, seqs, envs, &rec), QZ_INVALID_ARGUMENT);
    CHECK(envs[0].data == NULL && envs[0].len == 0 && rec.data == NULL && rec.len == 0);

    qz_store_close(alice);
    qz_store_close(bob);
    temp_store_remove(&ta);
    temp_store_remove(&tb);
}

static void test_store(void) {
    /* Different patterns, so each store opens only with its own key. */
    fill_pattern(alice_key, 32, 0x21);
    fill_pattern(bob_key, 32, 0x51);
    test_store_exchange();
    test_store_channels();
    test_store_argument_checks();
    test_store_batches();
    test_store_groups();
}

/* The process's address space in bytes, from /proc/self/status. */
static size_t address_space(void) {
    /* Reads the VmSize line. A missing file or line leaves kib at 0, which the caller's check
       catches. */
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kib = 0;
    while (f != NULL && fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    if (f != NULL) fclose(f);
    /* kB from the status line times 1024. */
    return (size_t)kib * 1024;
}

/* With the address space capped a little above what is in use, a 64 MiB
 * media item can be neither encrypted nor decrypted (in either form): each
 * call allocates in proportion to its input, the allocation fails inside
 * the library and comes back as QZ_NO_MEMORY with nothing returned, and the
 * library works again once memory is there. The channel and store calls
 * take inputs of at most QZ_MAX_ENVELOPE bytes, too small to fail so. */
static void test_out_of_memory(void) {
    /* The largest plaintext allowed, 64 MiB of zeros, allocated before the cap. */
    uint8_t *plain = calloc(QZ_MEDIA_MAX_SIZE, 1);
    CHECK(plain != NULL);
    qz_manifest *big = NULL;
    qz_buffer sealed = {0};
    /* Encrypted while memory is free, to feed the decrypt calls below. */
    EXPECT(qz_media_encrypt(plain, QZ_MEDIA_MAX_SIZE, NULL, 0, 0, &big, &sealed), QZ_OK);
    /* Every sealed chunk from qz_media_encrypt is full size, so the length divides evenly into a
       count. */
    const size_t count = sealed.len / QZ_MEDIA_SEALED_CHUNK_SIZE;
    /* Views into sealed, not copies, so the set adds little memory. */
    qz_chunk *set = calloc(count, sizeof *set);
    CHECK(set != NULL);
    for (size_t i = 0; i < count; ++i)
        set[i] = (qz_chunk){sealed.data + i * QZ_MEDIA_SEALED_CHUNK_SIZE, QZ_MEDIA_SEALED_CHUNK_SIZE};

    /* Measured after the large buffers exist, so they count towards the cap. */
    const size_t in_use = address_space();
    CHECK(in_use > 0);
    struct rlimit old;
    CHECK(getrlimit(RLIMIT_AS, &old) == 0);
    struct rlimit capped = old;
    /* 16 MiB above current use, too little for another 64 MiB buffer. */
    capped.rlim_cur = in_use + ((size_t)16 << 20);
    CHECK(setrlimit(RLIMIT_AS, &capped) == 0);
    qz_manifest *m = (qz_manifest *)&capped; /* must come back NULL */
    qz_buffer chunks = {0}, out = {0};
    EXPECT(qz_media_encrypt(plain, QZ_MEDIA_MAX_SIZE, NULL, 0, 0, &m, &chunks), QZ_NO_MEMORY);
    /* The manifest pointer is reset to NULL and the chunks stay empty. */
    CHECK(m == NULL && chunks.data == NULL && chunks.len == 0);
    EXPECT(qz_media_decrypt(big, sealed.data, sealed.len, &out), QZ_NO_MEMORY);
    CHECK(out.data == NULL && out.len == 0);
    EXPECT(qz_media_decrypt_chunks(big, set, count, &out), QZ_NO_MEMORY);
    CHECK(out.data == NULL && out.len == 0);
    /* The old limit is put back before the library is used again. */
    CHECK(setrlimit(RLIMIT_AS, &old) == 0);

    /* The same set now opens to the original plaintext. */
    EXPECT(qz_media_decrypt_chunks(big, set, count, &out), QZ_OK);
    CHECK(out.len == QZ_MEDIA_MAX_SIZE && memcmp(out.data, plain, out.len) == 0);
    qz_buffer_free(&out);
    free(set);
    qz_buffer_free(&sealed);
    qz_manifest_free(big);
    free(plain);

    /* A one-byte item works too once the cap is gone. */
    EXPECT(qz_media_encrypt((const uint8_t *)"x", 1, NULL, 0, 0, &m, &chunks), QZ_OK);
    qz_manifest_free(m);
    qz_buffer_free(&chunks);
}

#ifdef QZ_TEST_FAILING_MALLOC
/* One store call under the failing allocator, with what it should have
 * changed: `count` gives the count the call adds one to (pending items, or
 * inbox items). */
typedef struct {
    /* The two stores, one per party. */
    qz_store *alice, *bob;
    /* Three envelopes queued in advance, one for each ingesting call, since each envelope can open
       only once. */
    qz_buffer env[3];
    /* A message of Alice's for the group decrypt sweep. */
    qz_buffer group_msg;
} nomem_ctx;

static qz_status nomem_queue(nomem_ctx *c) {
    uint64_t seq = 0;
    qz_buffer env = {0};
    const qz_status st = qz_store_queue(c->alice, NAME("bob"), (const uint8_t *)"content", 7, NULL, &seq, &env);
    /* An envelope is handed out exactly when the call succeeds. */
    CHECK((st == QZ_OK) == (env.data != NULL));
    qz_buffer_free(&env);
    return st;
}
static size_t nomem_pending(nomem_ctx *c) {
    size_t n = 0;
    EXPECT(qz_store_pending_count(c->alice, NAME("bob"), &n), QZ_OK);
    return n;
}
static qz_status nomem_ingest(nomem_ctx *c) {
    uint64_t id = 0;
    qz_buffer got = {0};
    const qz_status st = qz_store_ingest(c->bob, NAME("alice"), c->env[0].data, c->env[0].len, &id, &got);
    CHECK((st == QZ_OK) == (got.data != NULL));
    qz_buffer_free(&got);
    return st;
}
static qz_status nomem_ingest_batch(nomem_ctx *c) {
    const uint8_t *envs[1] = {c->env[1].data};
    const size_t lens[1] = {c->env[1].len};
    qz_status st1[1];
    uint64_t ids[1];
    qz_buffer outs[1];
    const qz_status st = qz_store_ingest_batch(c->bob, NAME("alice"), envs, lens, 1, st1, ids, outs);
    /* The item's output is present only when both the batch and the item succeed. */
    CHECK((st == QZ_OK && st1[0] == QZ_OK) == (outs[0].data != NULL));
    qz_buffer_free(&outs[0]);
    return st;
}
static qz_status nomem_queue_batch(nomem_ctx *c) {
    const uint8_t *contents[1] = {(const uint8_t *)"batched"};
    const size_t lens[1] = {7};
    qz_status st1[1];
    uint64_t seqs[1];
    qz_buffer envs[1];
    const qz_status st = qz_store_queue_batch(c->alice, NAME("bob"), contents, lens, 1, st1, seqs, envs);
    CHECK((st == QZ_OK && st1[0] == QZ_OK) == (envs[0].data != NULL));
    qz_buffer_free(&envs[0]);
    return st;
}
static qz_status nomem_apply_queue(nomem_ctx *c) {
    const qz_store_op op = {QZ_STORE_OP_QUEUE, "bob", 3, (const uint8_t *)"applied", 7, 0};
    qz_status st1[1];
    uint64_t seqs[1];
    qz_buffer envs[1];
    const qz_status st = qz_store_apply(c->alice, &op, 1, st1, seqs, envs);
    CHECK((st == QZ_OK && st1[0] == QZ_OK) == (envs[0].data != NULL));
    qz_buffer_free(&envs[0]);
    return st;
}
static qz_status nomem_apply_ingest(nomem_ctx *c) {
    const qz_store_op op = {QZ_STORE_OP_INGEST, "alice", 5, c->env[2].data, c->env[2].len, 0};
    qz_status st1[1];
    uint64_t ids[1];
    qz_buffer outs[1];
    const qz_status st = qz_store_apply(c->bob, &op, 1, st1, ids, outs);
    CHECK((st == QZ_OK && st1[0] == QZ_OK) == (outs[0].data != NULL));
    qz_buffer_free(&outs[0]);
    return st;
}
static size_t nomem_inbox(nomem_ctx *c) { return inbox_count(c->bob, "alice"); }
static qz_status nomem_group_encrypt(nomem_ctx *c) {
    qz_buffer msg = {0};
    const qz_status st = qz_store_group_encrypt(c->alice, NAME("g"), (const uint8_t *)"group", 5, &msg);
    CHECK((st == QZ_OK) == (msg.data != NULL));
    qz_buffer_free(&msg);
    return st;
}
/* Alice's next group index. A successful encrypt raises it by one. */
static size_t nomem_group_index(nomem_ctx *c) {
    uint64_t next = 0;
    EXPECT(qz_store_group_info(c->alice, NAME("g"), NULL, &next), QZ_OK);
    return (size_t)next;
}
static qz_status nomem_group_decrypt(nomem_ctx *c) {
    qz_buffer got = {0};
    qz_status held = QZ_FAULT;
    const qz_status st = qz_store_group_decrypt(c->bob, NAME("g"), c->group_msg.data, c->group_msg.len, NULL, NULL,
                                                NULL, NULL, &got, &held);
    CHECK((st == QZ_OK) == (got.data != NULL));
    qz_buffer_free(&got);
    return st;
}
static size_t nomem_group_inbox(nomem_ctx *c) {
    size_t n = 0;
    EXPECT(qz_store_group_inbox_count(c->bob, NAME("g"), &n), QZ_OK);
    return n;
}
static qz_status nomem_distribute(nomem_ctx *c) {
    const char *to[1] = {"bob"};
    const size_t len[1] = {3};
    uint64_t seq[1];
    qz_buffer env[1];
    const qz_status st = qz_store_distribute(c->alice, NAME("g"), to, len, 1, seq, env);
    CHECK((st == QZ_OK) == (env[0].data != NULL));
    qz_buffer_free(&env[0]);
    return st;
}

/* QZ_NO_MEMORY means nothing changed: for n = 0, 1, 2, ... the n-th
 * allocation of the call fails, until the call runs without reaching it.
 * Whenever the call gives QZ_NO_MEMORY, the count it adds to is unchanged
 * (a queued item stored although its envelope was never handed out would
 * be sent twice by a caller that retries). */
static void sweep_no_memory(const char *what, nomem_ctx *c, qz_status (*call)(nomem_ctx *),
                            size_t (*count)(nomem_ctx *)) {
    size_t no_memory = 0;
    /* Each turn arms the failure at allocation n, counted from 0 at the call's start. The bound
       stops the loop if the call never completes without reaching it. */
    for (long n = 0; n < 100000; ++n) {
        /* Measured while disarmed. */
        const size_t before = count(c);
        malloc_fails_in = n;
        const qz_status st = call(c);
        /* The counter goes negative only when the failing allocation happened, so reached tells
           whether the call got that far. */
        const int reached = malloc_fails_in < 0;
        /* Disarmed before counting, so the count call allocates normally. */
        malloc_fails_in = -1;
        const size_t after = count(c);
        if (st == QZ_NO_MEMORY) {
            ++no_memory;
            if (after != before) {
                fprintf(stderr, "%s: QZ_NO_MEMORY at allocation %ld, but the call took effect\n", what, n);
                ++failures;
            }
        }
        /* A successful call adds exactly one. */
        if (st == QZ_OK) CHECK(after == before + 1);
        /* The call finished without reaching allocation n, so every allocation it makes has now
           been made to fail once. */
        if (st == QZ_OK && !reached) break;
    }
    /* At least one allocation failure must come back as QZ_NO_MEMORY. */
    CHECK(no_memory > 0);
}

static void test_store_no_memory(void) {
    temp_store ta, tb;
    temp_store_make(&ta, "a.qz");
    temp_store_make(&tb, "b.qz");
    /* Both stores are opened before any sweep; the envelopes and the group message start empty. */
    nomem_ctx c = {open_store(ta.path, alice_key), open_store(tb.path, bob_key), {{0}, {0}, {0}}, {0}};
    EXPECT(qz_store_create_channel(c.alice, NAME("bob"), root, alice_id, bob_id), QZ_OK);
    EXPECT(qz_store_create_channel(c.bob, NAME("alice"), root, bob_id, alice_id), QZ_OK);
    /* Three envelopes for the three ingesting sweeps. */
    for (int i = 0; i < 3; ++i) {
        uint64_t seq = 0;
        EXPECT(qz_store_queue(c.alice, NAME("bob"), (const uint8_t *)"in flight", 9, NULL, &seq, &c.env[i]), QZ_OK);
    }
    sweep_no_memory("qz_store_queue", &c, nomem_queue, nomem_pending);
    sweep_no_memory("qz_store_ingest", &c, nomem_ingest, nomem_inbox);
    sweep_no_memory("qz_store_ingest_batch", &c, nomem_ingest_batch, nomem_inbox);
    sweep_no_memory("qz_store_queue_batch", &c, nomem_queue_batch, nomem_pending);
    sweep_no_memory("qz_store_apply (queue)", &c, nomem_apply_queue, nomem_pending);
    sweep_no_memory("qz_store_apply (ingest)", &c, nomem_apply_ingest, nomem_inbox);

    /* Groups: Bob holds Alice's record, and one message of hers waits. */
    EXPECT(qz_store_create_group(c.alice, NAME("g"), group_id, alice_id, 0), QZ_OK);
    EXPECT(qz_store_create_group(c.bob, NAME("g"), group_id, bob_id, 0), QZ_OK);
    qz_buffer rec = {0};
    {
        const char *to[1] = {"bob"};
        const size_t len[1] = {3};
        uint64_t seq[1];
        qz_buffer env[1];
        /* Bob gets Alice's record through the channel before the group sweeps start. */
        EXPECT(qz_store_distribute(c.alice, NAME("g"), to, len, 1, seq, env), QZ_OK);
        uint64_t id = 0;
        EXPECT(qz_store_ingest(c.bob, NAME("alice"), env[0].data, env[0].len, &id, &rec), QZ_OK);
        EXPECT(qz_store_add_group_record(c.bob, NAME("g"), NAME("alice"), rec.data, rec.len, NULL, NULL), QZ_OK);
        qz_buffer_free(&env[0]);
    }
    /* A message that Bob's group can open, used by the decrypt sweep. */
    EXPECT(qz_store_group_encrypt(c.alice, NAME("g"), (const uint8_t *)"waiting", 7, &c.group_msg), QZ_OK);
    sweep_no_memory("qz_store_group_encrypt", &c, nomem_group_encrypt, nomem_group_index);
    sweep_no_memory("qz_store_group_decrypt", &c, nomem_group_decrypt, nomem_group_inbox);
    sweep_no_memory("qz_store_distribute", &c, nomem_distribute, nomem_pending);
    qz_buffer_free(&rec);
    qz_buffer_free(&c.group_msg);
    qz_buffer_free(&c.env[0]);
    qz_buffer_free(&c.env[1]);
    qz_buffer_free(&c.env[2]);
    qz_store_close(c.alice);
    qz_store_close(c.bob);
    temp_store_remove(&ta);
    temp_store_remove(&tb);
}
#endif

int main(int argc, char **argv) {
    /* The out-of-memory tests run unless the only argument is --no-oom. */
    const int oom = !(argc == 2 && strcmp(argv[1], "--no-oom") == 0);
    /* Each party's pattern starts at a different byte. */
    fill_pattern(root, 32, 0x10);
    fill_pattern(alice_id, 32, 0x40);
    fill_pattern(bob_id, 32, 0x70);
    fill_pattern(seed, 32, 0xa0);
    fill_pattern(group_id, 32, 0xc0);
    fill_pattern(carol_id, 32, 0xd0);

    test_status_and_version();
    test_identity();
    test_bundle_and_exchange();
    test_limits();
    test_snapshot_restore();
    test_queue_envelope();
    test_media();
    test_media_chunks();
    test_argument_checks();
    test_groups();
    test_safety_numbers();
    test_store();
    if (oom) test_out_of_memory();
#ifdef QZ_TEST_FAILING_MALLOC
    if (oom) test_store_no_memory();
#endif

    /* Any failed check makes the exit status 1. */
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("all checks held");
    return 0;
}
