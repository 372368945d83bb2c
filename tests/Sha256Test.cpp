// The manifest's SHA-256 against NIST's published examples for FIPS 180-4
// ("abc", the 448-bit two-block message, a million "a"; the 896-bit message
// of the SHA-512 examples), on both the portable rounds and the processor's
// SHA instructions, with the message handed over whole and in pieces that
// cut the blocks anywhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Sha256.h"

namespace bumpnorm::testing {
namespace {

std::string digestOf(const std::vector<std::uint8_t>& message, Sha256::Rounds rounds, std::size_t piece) {
    Sha256 sha(rounds);
    for (std::size_t at = 0; at < message.size(); at += piece)
        sha.update(message.data() + at, std::min(piece, message.size() - at));
    return hexOf(sha.finish());
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Sha256, GivesTheDigestsOfTheStandardsExamples) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc (one block)", bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits (two blocks, the length alone in the second)",
         bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         bytesOf("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
                 "rstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::vector<std::uint8_t>(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::vector<Sha256::Rounds> rounds = {Sha256::Rounds::kPortable};
    if (Sha256::hasShaInstructions()) {
        rounds.push_back(Sha256::Rounds::kBest);
    } else {
        std::cout << "[ skipped  ] the SHA instructions: this processor has none (the portable rounds are checked)\n";
    }
    for (const Case& c : cases) {
        for (const Sha256::Rounds r : rounds) {
            const char* which = r == Sha256::Rounds::kPortable ? "portable" : "SHA instructions";
            // Whole, a byte at a time, and pieces that straddle the 64-byte
            // blocks and the 56-byte mark where the length no longer fits.
            for (const std::size_t piece : {std::size_t{1000000}, std::size_t{1}, std::size_t{55}, std::size_t{57},
                                            std::size_t{64}, std::size_t{65}, std::size_t{4099}}) {
                if (piece == 1 && c.message.size() > 1000) continue;
                EXPECT_EQ(digestOf(c.message, r, piece), c.digest)
                    << c.name << ", " << which << ", pieces of " << piece;
            }
        }
    }
}

TEST(Sha256, BothRoundsAgreeOnEveryLengthAroundTheBlocks) {
    std::vector<std::uint8_t> message(300);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 3));
    if (!Sha256::hasShaInstructions()) GTEST_SKIP() << "no SHA instructions on this processor: nothing to compare";
    for (std::size_t length = 0; length <= message.size(); ++length) {
        const std::vector<std::uint8_t> prefix(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(digestOf(prefix, Sha256::Rounds::kBest, 7), digestOf(prefix, Sha256::Rounds::kPortable, 1000))
            << "length " << length;
    }
}

}  // namespace
}  // namespace bumpnorm::testing
