/* qz_buffer_free wipes a buffer's bytes before releasing them. This program
 * defines free() itself, which the library's calls to free() resolve to:
 * when the block being released is the one watched, its bytes are copied
 * out first, then every block goes on to the C library's own release. The
 * copy shows what the released memory held at the moment of release.
 * glibc only (its __libc_free); not run under valgrind or a sanitizer,
 * which replace the allocator themselves. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quenzel.h"

extern void __libc_free(void *p);

static const void *watched;
static size_t watched_len;
static uint8_t seen[QZ_MAX_ENVELOPE];
static int seen_release;

void free(void *p) {
    if (p != NULL && p == watched) {
        memcpy(seen, p, watched_len);
        seen_release = 1;
    }
    __libc_free(p);
}

static int all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return 0;
    return 1;
}

int main(void) {
    uint8_t root[32], a[32], b[32];
    for (int i = 0; i < 32; ++i) root[i] = (uint8_t)(0x10 + i), a[i] = (uint8_t)(0x40 + i), b[i] = (uint8_t)(0x70 + i);
    qz_channel *alice = NULL, *bob = NULL;
    if (qz_channel_new(root, a, b, &alice) != QZ_OK || qz_channel_new(root, b, a, &bob) != QZ_OK) return 1;
    static const char text[] = "content that must not outlive its buffer";
    uint64_t seq = 0;
    qz_buffer env = {0}, content = {0};
    if (qz_channel_queue_envelope(alice, (const uint8_t *)text, sizeof text - 1, NULL, &seq, &env) != QZ_OK ||
        qz_channel_ingest(bob, env.data, env.len, &content) != QZ_OK || content.len != sizeof text - 1 ||
        memcmp(content.data, text, content.len) != 0) {
        fprintf(stderr, "exchange failed\n");
        return 1;
    }
    watched = content.data;
    watched_len = content.len;
    qz_buffer_free(&content);
    int failed = 0;
    if (!seen_release) {
        fprintf(stderr, "the buffer was not released through free()\n");
        failed = 1;
    } else if (!all_zero(seen, watched_len)) {
        fprintf(stderr, "released bytes were not wiped\n");
        failed = 1;
    }
    if (content.data != NULL || content.len != 0) {
        fprintf(stderr, "buffer not emptied\n");
        failed = 1;
    }
    qz_buffer_free(&env);
    qz_channel_free(alice);
    qz_channel_free(bob);
    puts(failed ? "failed" : "released bytes were wiped");
    return failed;
}
