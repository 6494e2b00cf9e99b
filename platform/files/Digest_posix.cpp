/*
 * Each Digest owns one libcrypto context that is ready for bytes from construction on: reset()
 * arms it, add() feeds it, and finish() takes the result and arms it again. of() runs that
 * sequence on a temporary object.
 */
#include "platform/files/Digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace os {
namespace {

// Fetched once: each context then starts a file without looking the algorithm up again.
const EVP_MD *algorithm(Digest::Kind kind)
{
    static EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD *chosen = kind == Digest::Kind::Md5 ? md5 : sha256;
    if (!chosen)
        std::abort(); // libcrypto without MD5 or SHA-256 cannot check a single file
    return chosen;
}

} // namespace

struct Digest::State {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(Kind kind) : m_kind(kind), m_state(std::make_unique<State>())
{
    reset();
}

Digest::~Digest() = default;
// A moved-from Digest holds no State, so it may only be destroyed or assigned to.
Digest::Digest(Digest &&other) noexcept = default;
Digest &Digest::operator=(Digest &&other) noexcept = default;

void Digest::reset()
{
    EVP_DigestInit_ex2(m_state->context, algorithm(m_kind), nullptr);
}

void Digest::add(const char *data, std::size_t size)
{
    EVP_DigestUpdate(m_state->context, data, size);
}

std::string Digest::finish()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    // Comes back as 16 for MD5 or 32 for SHA-256, and just that many bytes of out are returned.
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->context, out, &length);
    // A finalised context takes no more bytes until it is initialised again.
    reset();
    return std::string(reinterpret_cast<const char *>(out), length);
}

std::string Digest::of(Kind kind, const char *data, std::size_t size)
{
    Digest digest(kind);
    digest.add(data, size);
    return digest.finish();
}

} // namespace os
