#pragma once

// Message digests from libraries made for them: OpenSSL's libcrypto on Linux (its EVP interface,
// which uses the processor's SHA instructions where it has them), the system's CNG on Windows.
// Free of Qt, so that the Windows build of this layer compiles on its own; no caller knows which.

#include <cstddef>
#include <memory>
#include <string>

namespace os {

class Digest {
public:
    enum class Kind { Md5, Sha256 };

    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest &&other) noexcept;
    Digest &operator=(Digest &&other) noexcept;
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    // Adds the bytes to the digest.
    void add(const char *data, std::size_t size);
    // The digest of every byte added since the start (16 bytes for MD5, 32 for SHA-256); the
    // digest then starts over.
    std::string finish();
    // Starts over, forgetting every byte added.
    void reset();

    // The digest of the bytes at once.
    static std::string of(Kind kind, const char *data, std::size_t size);

private:
    struct State;
    Kind m_kind;
    std::unique_ptr<State> m_state;
};

} // namespace os
