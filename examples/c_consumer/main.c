/* Two channels of the installed C interface exchange an envelope each way;
 * prints OK on success. Built as plain C11 against libquenzel.so.0. */
#include <stdio.h>
#include <string.h>

#include <quenzel.h>

/* Queues text on `from` and opens it on `to`; 0 on success. */
static int send_text(qz_channel *from, qz_channel *to, const char *text) {
    uint64_t seq = 0;
    qz_buffer env = {0}, got = {0};
    qz_status s = qz_channel_queue_envelope(from, (const uint8_t *)text, strlen(text), NULL, &seq, &env);
    if (s == QZ_OK) s = qz_channel_ingest(to, env.data, env.len, &got);
    if (s == QZ_OK) s = qz_channel_mark_delivered(from, seq);
    if (s == QZ_OK) s = qz_channel_drop_delivered(from, NULL);
    const int same = s == QZ_OK && got.len == strlen(text) && memcmp(got.data, text, got.len) == 0;
    if (s != QZ_OK) printf("refused: %s\n", qz_status_text(s));
    qz_buffer_free(&env);
    qz_buffer_free(&got);
    return same ? 0 : 1;
}

int main(void) {
    uint8_t root[32], alice_id[32], bob_id[32];
    for (int i = 0; i < 32; ++i) {
        root[i] = (uint8_t)i;
        alice_id[i] = (uint8_t)(0x40 + i);
        bob_id[i] = (uint8_t)(0x80 + i);
    }
    qz_channel *alice = NULL, *bob = NULL;
    if (qz_channel_new(root, alice_id, bob_id, &alice) != QZ_OK) return 1;
    if (qz_channel_new(root, bob_id, alice_id, &bob) != QZ_OK) return 1;
    const int failed = send_text(alice, bob, "hello, Bob") || send_text(bob, alice, "hello, Alice");
    qz_channel_free(alice);
    qz_channel_free(bob);
    puts(failed ? "FAILED" : "OK");
    return failed;
}
