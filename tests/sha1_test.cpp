// Published SHA-1 test vectors (FIPS 180 examples) through the tool's one
// digest function, whichever backend it was built with.
#include "engine/records.h"
#include "engine/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace engine {

namespace {

std::string to_hex(const block_digest& digest)
{
    std::string text;
    for (const std::uint8_t byte : digest) {
        // Two digits and the terminating null. The zero padding keeps 0x0d as "0d"; a bare "d"
        // would shift the rest of the text.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string sha1_hex(const std::string& message)
{
    std::vector<std::uint8_t> bytes(message.begin(), message.end());
    block_digest digest{};
    // EXPECT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(compute_sha1(bytes.data(), bytes.size(), digest));
    return to_hex(digest);
}

TEST(compute_sha1, matches_published_vectors)
{
    // Must come before the first digest; a failure here ends the test.
    ASSERT_TRUE(prepare_sha1());
    struct vector_case {
        std::string message;
        const char* digest;
    };
    // The lengths exercise padding: 56 bytes plus 9 of padding and length overflow one 64-byte
    // block, and 1000000 bytes fill exactly 15625, leaving the padding a block of its own.
    const vector_case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha1_hex(c.message), c.digest) << "message of " << c.message.size() << " bytes";
    // Comes after this thread's last digest.
    end_sha1_thread();
}

}  // namespace

}  // namespace engine
