/*
 * Computes SHA-1 through OpenSSL's EVP digest interface. A Sha1 object owns an EVP context in a
 * hidden State that is set up for SHA-1 at construction. update feeds the data in pieces and
 * finish writes the 20-byte digest. sha1 and sha1_hex wrap one update and one finish.
 */
#include "content/sha1.hpp"

#include <openssl/evp.h>

namespace km {

// The context is allocated and freed together with the State, and the unique_ptr keeps OpenSSL
// types out of the header.
struct Sha1::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr);
}

Sha1::~Sha1() = default;

void Sha1::update(ByteSpan bytes) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

Sha1Digest Sha1::finish() {
    Sha1Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    return digest;
}

Sha1Digest sha1(ByteSpan bytes) {
    Sha1 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string sha1_hex(ByteSpan bytes) {
    return hex_text(sha1(bytes));
}

}  // namespace km
