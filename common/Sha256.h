#pragma once

// SHA-256 (FIPS 180-4), for the batch's manifest: the digests of inputs and
// outputs that a farm compares to know what it holds. Kept here rather than
// taken from a cryptographic library, which every run of the tool would load
// at its start (libcrypto adds about 0.8 ms to each process, a third of a
// small single run) for a digest that only --manifest asks for. On x86-64
// processors with the SHA extensions the rounds run on them; elsewhere, and
// for checking them, in portable code. Both give the same digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bumpnorm {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    // Which code runs the rounds: the processor's SHA instructions where it
    // has them (kBest), or the portable code whatever the processor.
    enum class Rounds { kBest, kPortable };

    explicit Sha256(Rounds rounds = Rounds::kBest);
    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given; the object is then spent.
    Sha256Digest finish();

    // Whether kBest runs on the processor's SHA instructions here.
    static bool hasShaInstructions();

private:
    using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

    std::uint32_t state_[8];
    std::uint8_t pending_[64];
    std::size_t pendingBytes_ = 0;
    std::uint64_t totalBytes_ = 0;
    Compress compress_;
};

// 64 lowercase hexadecimal digits.
std::string hexOf(const Sha256Digest& digest);

}  // namespace bumpnorm
