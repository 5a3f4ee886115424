// Prints the file it carries.
#include <cstdio>

#include "platform/embed.hpp"

#include "embedded/payload.hpp"
KM_EMBED_FILE(km_payload, KM_PAYLOAD_PATH, KM_PAYLOAD_SHA1);

int main() {
    // Writes the embedded bytes unchanged to standard output; their count is km_payload_end minus
    // km_payload_begin.
    std::fwrite(km_payload_begin, 1, static_cast<std::size_t>(km_payload_end - km_payload_begin),
                stdout);
    return 0;
}
