/*
 * Computes the digests through CNG, where a hash object made this way serves one message. reset()
 * therefore drops the current object and creates another from the shared algorithm handle, add()
 * feeds it in pieces, and finish() reads the result and calls reset() so that the Digest can be
 * used again.
 */
#include "platform/files/Digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace os {
namespace {

// Opened once for the process: each hash then starts without looking the algorithm up again.
BCRYPT_ALG_HANDLE algorithm(Digest::Kind kind)
{
    static const auto open = [](const wchar_t *name) {
        BCRYPT_ALG_HANDLE handle = nullptr;
        // An NTSTATUS below zero is a failure.
        if (BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0) < 0)
            std::abort(); // a system without MD5 or SHA-256 cannot check a single file
        return handle;
    };
    static const BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
    static const BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
    return kind == Digest::Kind::Md5 ? md5 : sha256;
}

} // namespace

struct Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State()
    {
        if (hash)
            BCryptDestroyHash(hash);
    }
};

Digest::Digest(Kind kind) : m_kind(kind), m_state(std::make_unique<State>())
{
    reset();
}

Digest::~Digest() = default;
Digest::Digest(Digest &&other) noexcept = default;
Digest &Digest::operator=(Digest &&other) noexcept = default;

void Digest::reset()
{
    if (m_state->hash)
        BCryptDestroyHash(m_state->hash);
    // Cleared first, so that if creation fails the destructor does not destroy the old handle a
    // second time.
    m_state->hash = nullptr;
    BCryptCreateHash(algorithm(m_kind), &m_state->hash, nullptr, 0, nullptr, 0, 0);
}

void Digest::add(const char *data, std::size_t size)
{
    // CNG takes at most 4 GiB a call.
    while (size > 0) {
        // ULONG has 32 bits, so size is cut down before the cast: 2.5 GiB goes as 1 GiB, 1 GiB and
        // 0.5 GiB.
        const ULONG piece = ULONG(size > 0x40000000u ? 0x40000000u : size);
        BCryptHashData(m_state->hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data)), piece, 0);
        data += piece;
        size -= piece;
    }
}

std::string Digest::finish()
{
    // BCryptFinishHash wants a buffer of exactly the digest's length, so it is sized by kind
    // beforehand.
    std::string out(m_kind == Kind::Md5 ? 16 : 32, '\0');
    BCryptFinishHash(m_state->hash, reinterpret_cast<PUCHAR>(out.data()), ULONG(out.size()), 0);
    reset();
    return out;
}

std::string Digest::of(Kind kind, const char *data, std::size_t size)
{
    Digest digest(kind);
    digest.add(data, size);
    return digest.finish();
}

} // namespace os
