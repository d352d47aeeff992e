// The digest tap, fed as a read path feeds it, against digests that
// Python's hashlib and zlib computed: on threads of their own or on the
// calling thread, the reasons digests are unknown, and a digest thread that
// takes longer than the worker pool's grace to end.
#include "digest_tap.h"
#include "engine/image_digests.h"
#include "engine/pipeline.h"
#include "pseudo_random_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace engine {

namespace {

void expect_pseudo_random_digests(const image_digests& got, const char* what)
{
    ASSERT_TRUE(digests_known(got)) << what;
    for (std::size_t index = 0; index < image_digest_count; ++index) {
        EXPECT_EQ(to_hex(got.values[index].data(), image_digest_kinds[index].size),
                  pseudo_random_digests[index])
            << image_digest_kinds[index].name << ' ' << what;
    }
}

// On threads of their own where the run may use more than one CPU (and
// more than one 4 MiB chunk is handed over), else on the calling thread;
// and no digest where the pieces skip bytes, a read fails or the end is
// never read.
TEST(digest_tap_test, gives_the_whole_image_s_digests_or_says_why_not)
{
    const std::vector<std::uint8_t> data = pseudo_random_bytes();
    const std::vector<std::size_t> pieces = {1, 1048575, 3 << 20, 1, 0, 1048576 + 332};
    std::size_t total = 0;
    for (const std::size_t piece : pieces)
        total += piece;
    ASSERT_EQ(total, data.size());
    // Threads taken on after the first pieces, as a run takes them once it
    // has what it can't do without: the digests are those of every byte.
    const std::size_t threads_at = 2;
    unsigned cpus = 1;
    const auto feed = [&](digest_tap& tap, std::size_t skip_at) {
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i == threads_at)
                thread_digest_tap(tap, cpus);
            const std::uint64_t given = i == skip_at ? offset + 1 : offset;
            tap_bytes(tap, given, data.data() + offset, pieces[i]);
            offset += pieces[i];
        }
        return offset;
    };
    for (const unsigned run_cpus : {4U, 1U}) {
        cpus = run_cpus;
        digest_tap* tap = start_digest_tap(all_image_digests);
        ASSERT_NE(tap, nullptr);
        tap_ended(*tap, feed(*tap, pieces.size()));
        const image_digests got = finish_digest_tap(tap);
        expect_pseudo_random_digests(got, cpus > 1 ? "on threads" : "here");
        EXPECT_EQ(got.bytes, data.size());
        EXPECT_EQ(got.threads, cpus > 1 ? image_digest_count : 0);
    }
    struct lost_case {
        const char* what;
        std::size_t skip_at;  // the piece handed over at the wrong offset
        bool fails;           // a read fails after the pieces
        bool ends;
        digests_lost lost;
    };
    const lost_case cases[] = {
        {"a piece that skips a byte", 3, false, true, digests_lost::not_read_whole},
        {"a read that fails", pieces.size(), true, true, digests_lost::read_failed},
        {"an end never read", pieces.size(), false, false, digests_lost::not_read_whole},
    };
    for (const lost_case& c : cases) {
        for (const unsigned run_cpus : {4U, 1U}) {
            cpus = run_cpus;
            digest_tap* tap = start_digest_tap(image_sha1 | image_crc32);
            ASSERT_NE(tap, nullptr);
            const std::uint64_t end = feed(*tap, c.skip_at);
            if (c.fails)
                tap_read_failed(*tap, end, 5);
            if (c.ends)
                tap_ended(*tap, end);
            const image_digests got = finish_digest_tap(tap);
            EXPECT_FALSE(digests_known(got)) << c.what;
            EXPECT_EQ(got.lost, c.lost) << c.what;
            EXPECT_EQ(got.asked, image_sha1 | image_crc32);
            if (c.fails) {
                EXPECT_EQ(std::make_pair(got.lost_at, got.error_number), std::make_pair(end, 5));
            }
            for (const auto& value : got.values) {
                EXPECT_TRUE(std::all_of(value.begin(), value.end(), [](auto b) { return b == 0; }));
            }
        }
    }
}

// One digest thread held past the worker pool's grace (250 ms) as the last
// of its work, as a loaded machine may hold it: the tap waits for it to its
// end, so that none is left to touch the tap once freed (the sanitizers
// would see that) and the program is told of no thread left running.
TEST(digest_tap_test, waits_for_a_slow_digest_thread_to_its_end)
{
    static std::atomic<bool> slow_thread_ended{false};
    const std::vector<std::uint8_t> data = pseudo_random_bytes();
    const bool left_before = workers_left_running();
    digest_thread_ends = [](unsigned index) {
        if (index != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        slow_thread_ended.store(true);
    };
    digest_tap* tap = start_digest_tap(all_image_digests);
    ASSERT_NE(tap, nullptr);
    thread_digest_tap(*tap, 2);
    tap_bytes(*tap, 0, data.data(), data.size());
    tap_ended(*tap, data.size());
    const image_digests got = finish_digest_tap(tap);
    digest_thread_ends = nullptr;
    EXPECT_TRUE(slow_thread_ended.load());
    EXPECT_EQ(workers_left_running(), left_before);
    EXPECT_EQ(got.threads, image_digest_count);
    expect_pseudo_random_digests(got, "with a slow thread");
}

}  // namespace

}  // namespace engine
