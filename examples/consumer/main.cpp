// Seals one envelope from a sender to its recipient and opens it again with
// the installed library; prints OK on success.
#include <cstdio>
#include <string_view>

#include <quenzel_core/crypto.hpp>
#include <quenzel_core/offline.hpp>

int main() {
    using namespace quenzel_core;
    const auto root = crypto::random_array<32>();
    const auto sender_id = crypto::random_array<32>();

    offline::SenderOffline sender(root, sender_id);
    offline::RecipientOffline recipient(root, sender_id);

    constexpr std::string_view message = "hello from outside";
    const ByteView content(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    const auto envelope = sender.compose(content);
    if (!envelope) {
        std::puts("compose refused");
        return 1;
    }
    const auto opened = recipient.ingest(*envelope);
    if (!opened) {
        std::printf("ingest refused: %s\n", offline::to_string(opened.error()).c_str());
        return 1;
    }
    if (std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) != message) {
        std::puts("content differs");
        return 1;
    }
    std::puts("OK");
    return 0;
}
