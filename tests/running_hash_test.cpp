// The running hashes of a whole image, whichever libraries the build took:
// published vectors, and a long run fed in uneven pieces, against digests
// that Python's hashlib and zlib computed. None readies the SHA-1 library
// (ctest runs each test in a process of its own): the running hashes take
// none of it.
#include "engine/image_digests.h"
#include "pseudo_random_image.h"
#include "running_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

namespace engine {

namespace {

// The digest of kind of the pieces, in order, as hex; a piece of no bytes
// is given as a null pointer. Empty where a call failed.
std::string digest_of_pieces(unsigned kind, const std::uint8_t* data,
                             const std::vector<std::size_t>& pieces)
{
    running_hash hash;
    if (!start_running_hash(hash, kind))
        return "";
    for (const std::size_t piece : pieces) {
        if (!add_to_running_hash(hash, piece == 0 ? nullptr : data, piece)) {
            abandon_running_hash(hash);
            return "";
        }
        data += piece;
    }
    std::array<std::uint8_t, longest_image_digest> digest{};
    if (!finish_running_hash(hash, digest.data()))
        return "";
    return to_hex(digest.data(), image_digest_kinds[image_digest_index(kind)].size);
}

struct vector_case {
    unsigned kind;
    std::string message;
    const char* digest;
};

const std::string fips_448_bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// CRC-32: the check value of the CRC-32 that zlib computes; MD5: RFC 1321's
// test suite; SHA-1 and SHA-256: the examples of FIPS 180.
const std::vector<vector_case>& published_vectors()
{
    static const std::vector<vector_case> cases = {
        {image_crc32, "", "00000000"},
        {image_crc32, "123456789", "cbf43926"},
        {image_md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {image_md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {image_md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {image_md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {image_md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {image_md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {image_md5,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {image_sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {image_sha1, fips_448_bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {image_sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {image_sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {image_sha256, fips_448_bits,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {image_sha256, std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return cases;
}

std::string name_of(const vector_case& c)
{
    return std::string(image_digest_kinds[image_digest_index(c.kind)].name) + " of " +
           std::to_string(c.message.size()) + " bytes";
}

TEST(running_hash_test, matches_published_vectors)
{
    for (const auto& c : published_vectors()) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.message.data());
        EXPECT_EQ(digest_of_pieces(c.kind, data, {c.message.size()}), c.digest) << name_of(c);
    }
}

TEST(running_hash_test, hashes_run_side_by_side)
{
    // Every vector's hash open at once and fed in turns, 3 bytes at a time,
    // so that any state a library kept outside a context would mix them.
    const std::vector<vector_case>& cases = published_vectors();
    std::vector<running_hash> hashes(cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index)
        ASSERT_TRUE(start_running_hash(hashes[index], cases[index].kind)) << name_of(cases[index]);
    std::size_t longest = 0;
    for (const auto& c : cases)
        longest = std::max(longest, c.message.size());
    for (std::size_t at = 0; at < longest; at += 3) {
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const std::string& message = cases[index].message;
            if (at < message.size()) {
                const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
                EXPECT_TRUE(add_to_running_hash(hashes[index], data + at,
                                                std::min<std::size_t>(3, message.size() - at)));
            }
        }
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        std::array<std::uint8_t, longest_image_digest> digest{};
        ASSERT_TRUE(finish_running_hash(hashes[index], digest.data())) << name_of(cases[index]);
        const std::size_t size = image_digest_kinds[image_digest_index(cases[index].kind)].size;
        EXPECT_EQ(to_hex(digest.data(), size), cases[index].digest) << name_of(cases[index]);
    }
}

TEST(running_hash_test, pieces_give_the_digest_of_the_whole)
{
    const std::vector<std::uint8_t> data = pseudo_random_bytes();
    // Across the 64-byte blocks of MD5, SHA-1 and SHA-256 and the pieces a
    // library may cut a long input into; an empty piece given as a null
    // pointer, which must change nothing.
    const std::vector<std::size_t> uneven = {1, 63, 64, 65, 0, 4 * 1024 * 1024 + 7, 65535, 983174};
    std::size_t total = 0;
    for (const std::size_t piece : uneven)
        total += piece;
    ASSERT_EQ(total, data.size());

    // Whole on this thread; in pieces on a thread for each kind, all at
    // once, as the workers of a run would.
    std::array<std::string, image_digest_count> in_pieces;
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < image_digest_count; ++index) {
        threads.emplace_back([&, index] {
            in_pieces[index] = digest_of_pieces(image_digest_kinds[index].bit, data.data(), uneven);
        });
    }
    for (std::size_t index = 0; index < image_digest_count; ++index) {
        const unsigned kind = image_digest_kinds[index].bit;
        EXPECT_EQ(digest_of_pieces(kind, data.data(), {data.size()}), pseudo_random_digests[index])
            << image_digest_kinds[index].name << " whole";
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t index = 0; index < image_digest_count; ++index) {
        EXPECT_EQ(in_pieces[index], pseudo_random_digests[index])
            << image_digest_kinds[index].name << " in pieces";
    }
}

TEST(running_hash_test, abandoned_and_finished_hashes_hold_nothing)
{
    // Under the sanitizers a context that outlived either would show as a
    // leak, and one freed twice as an error.
    for (const auto& kind : image_digest_kinds) {
        running_hash hash;
        ASSERT_TRUE(start_running_hash(hash, kind.bit)) << kind.name;
        const std::uint8_t byte = 0x61;
        EXPECT_TRUE(add_to_running_hash(hash, &byte, 1));
        abandon_running_hash(hash);
        EXPECT_EQ(hash.state, nullptr);
        abandon_running_hash(hash);

        ASSERT_TRUE(start_running_hash(hash, kind.bit)) << kind.name;
        std::array<std::uint8_t, longest_image_digest> digest{};
        EXPECT_TRUE(finish_running_hash(hash, digest.data()));
        EXPECT_EQ(hash.state, nullptr);
        abandon_running_hash(hash);
    }
}

TEST(running_hash_test, no_hash_of_an_unknown_kind)
{
    for (const unsigned kind : {0U, image_md5 | image_sha1, 1U << 4}) {
        running_hash hash;
        EXPECT_FALSE(start_running_hash(hash, kind)) << kind;
        EXPECT_EQ(image_digest_index(kind), image_digest_count) << kind;
    }
    for (std::size_t index = 0; index < image_digest_count; ++index)
        EXPECT_EQ(image_digest_index(image_digest_kinds[index].bit), index);
}

}  // namespace

}  // namespace engine
