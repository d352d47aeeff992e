// The scheduler through the read-path interface, with a read path of the
// test's own whose reads fail, stall, cut short or block on demand.
#include "engine/pipeline.h"
#include "engine/sha1.h"
#include "platform/files.h"
#include "read_path.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine {

namespace {

// The image: two messages of the published SHA-1 test vectors, end to end.
// Even records name the first, odd ones the second.
const std::string image = "abcabcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::uint32_t second_offset = 3;
constexpr std::uint16_t first_length = 3;
constexpr std::uint16_t second_length = 56;
const block_digest first_digest = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
const block_digest second_digest = {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                    0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1};
constexpr int failed_read_error = 5;

// What the test path does at a record.
enum class fault : std::uint8_t {
    none,
    fails,             // a failed read
    past_end,          // the block lies past the image's end
    stalls,            // a read that takes 20 ms
    settles_past_end,  // read, but settle finds it past the end (as a map's hold does)
    sticks,            // blocks until the test releases it
    fails_once_stuck,  // fails once a read is stuck
    interrupts,        // asks for an interrupt, then reads
    interrupted,       // asks for an interrupt, which cuts the read short
};

std::atomic<bool> interrupt_asked{false};
bool test_interrupted()
{
    return interrupt_asked.load();
}

// A table of count records in a file of its own: record i names the first
// message where i is even, the second where odd, and carries i in bytes 8-15.
struct table_file {
    std::filesystem::path path;
    std::string name;
    record_file table;

    explicit table_file(std::uint64_t count)
    {
        path = std::filesystem::temp_directory_path() /
               ("quorvel-pipeline-test-" + std::to_string(std::random_device{}()));
        {
            std::ofstream out(path, std::ios::binary);
            std::vector<char> record(table_record_size);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint32_t offset = i % 2 == 0 ? 0 : second_offset;
                const std::uint16_t length = i % 2 == 0 ? first_length : second_length;
                record[0] = static_cast<char>(offset);
                record[4] = static_cast<char>(length);
                for (int k = 0; k < 8; ++k)
                    record[8 + static_cast<std::size_t>(k)] = static_cast<char>(i >> (8 * k));
                out.write(record.data(), static_cast<std::streamsize>(record.size()));
            }
        }
        name = path.string();
        EXPECT_EQ(open_record_file(name.c_str(), table), record_open_status::opened);
    }
    table_file(const table_file&) = delete;
    table_file& operator=(const table_file&) = delete;
    ~table_file()
    {
        table.close();
        std::filesystem::remove(path);
    }
};

std::uint64_t record_number(const std::uint8_t* record)
{
    std::uint64_t number = 0;
    for (int k = 7; k >= 0; --k)
        number = number << 8 | record[8 + k];
    return number;
}

struct test_script;

struct test_reader {
    test_script* script = nullptr;
    std::minstd_rand random;
    // Where the path lets go of its share (finish): by the reader's own
    // thread, looked at once the run is over.
    unsigned finishes = 0;
    unsigned finish_index = 0;
    unsigned finish_workers = 0;
    bool read_after_finish = false;
};

// The test path's state for a run, shared by its readers.
struct test_script {
    std::vector<test_reader> readers;
    std::map<std::uint64_t, fault> faults;  // by record
    std::thread::id calling_thread = std::this_thread::get_id();
    std::vector<std::atomic<bool>> staged = std::vector<std::atomic<bool>>(64);
    std::atomic<bool> read_unstaged{false};    // a worker read a batch not yet staged
    std::atomic<bool> hook_off_thread{false};  // stage or settle off the calling thread
    bool pending_first = false;                // staging gives pending once for each batch
    std::set<std::uint64_t> pending_given;     // calling thread only
    std::uint64_t next_settled = 0;            // calling thread only
    std::uint64_t last_settled_first = 0;      // the first record of the batch settled last
    bool settled_out_of_order = false;
    bool with_finish = false;        // the path has a finish hook
    std::uint64_t slow_settles = 0;  // the first batches settle 5 ms late
    std::mutex lock;
    std::condition_variable changed;
    bool stuck = false;     // a read is blocked
    bool released = false;  // it may return
    bool returned = false;  // it has
    // Where the run asks for the whole image's digests: the path serves
    // them as it stages each batch, a piece of the image each, the rest and
    // the end with the last batch; a piece off where the script says.
    digest_feed digests;
    std::uint64_t record_count = 0;
    std::size_t served = 0;           // bytes of the image handed over
    std::uint64_t skip_at_batch = 0;  // the piece of this batch starts a byte on (0: none)
    std::uint64_t fail_at_batch = 0;  // the read of this batch's piece fails (0: none)
};

fault fault_at(const test_script& script, std::uint64_t record)
{
    const auto found = script.faults.find(record);
    return found == script.faults.end() ? fault::none : found->second;
}

void* open_test_reader(void* state, unsigned index)
{
    return &static_cast<test_script*>(state)->readers[index];
}

staging stage_test_batch(void* state, read_batch& batch)
{
    test_script& script = *static_cast<test_script*>(state);
    if (std::this_thread::get_id() != script.calling_thread)
        script.hook_off_thread = true;
    // As a path that reads on the calling thread does, now and then.
    if (script.pending_first && script.pending_given.insert(batch.sequence).second)
        return staging::pending;
    script.staged[batch.sequence] = true;
    const digest_feed& feed = script.digests;
    if (feed.digests == nullptr)
        return staging::staged;
    const bool last = batch.first_record + batch.count == script.record_count;
    const std::size_t left = image.size() - script.served;
    const std::size_t piece = last ? left : std::min<std::size_t>(left, 10);
    const auto bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    if (batch.sequence != 0 && batch.sequence == script.fail_at_batch) {
        feed.read_failed(feed.digests, script.served, failed_read_error);
    } else {
        const std::size_t from =
            batch.sequence != 0 && batch.sequence == script.skip_at_batch ? 1 : 0;
        feed.bytes(feed.digests, script.served + from, bytes + script.served + from, piece - from);
    }
    script.served += piece;
    if (last)
        feed.ended(feed.digests, script.served);
    return staging::staged;
}

void hash_test_batch(void*, read_batch&, void (*work)(void* context), void* context)
{
    work(context);
}

block_read read_test_block(void* state, const read_batch& batch, std::size_t index)
{
    test_reader& reader = *static_cast<test_reader*>(state);
    test_script& script = *reader.script;
    if (!script.staged[batch.sequence])
        script.read_unstaged = true;
    if (reader.finishes != 0)
        reader.read_after_finish = true;
    // Now and then a short stall, so that batches finish out of order.
    if (reader.random() % 512 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(reader.random() % 400));
    const std::uint64_t record = batch.first_record + index;
    const block_entry entry = batch_entry(batch, index);
    switch (fault_at(script, record)) {
    case fault::fails:
        return {block_status::read_failed, nullptr, failed_read_error};
    case fault::past_end:
        return {block_status::past_end, nullptr, 0};
    case fault::stalls:
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    case fault::sticks: {
        std::unique_lock hold(script.lock);
        script.stuck = true;
        script.changed.notify_all();
        script.changed.wait(hold, [&] { return script.released; });
        script.returned = true;
        script.changed.notify_all();
        break;
    }
    case fault::fails_once_stuck: {
        // Bounded, so that a run that never reaches the stuck read fails.
        std::unique_lock hold(script.lock);
        script.changed.wait_for(hold, std::chrono::seconds(5), [&] { return script.stuck; });
        return {block_status::read_failed, nullptr, failed_read_error};
    }
    case fault::interrupts:
        interrupt_asked = true;
        break;
    case fault::interrupted:
        interrupt_asked = true;
        return {block_status::read_failed, nullptr, failed_read_error};
    case fault::none:
    case fault::settles_past_end:
        break;
    }
    const auto bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    return {block_status::hashed, bytes + block_offset(entry), 0};
}

void settle_test_batch(void* state, read_batch& batch)
{
    test_script& script = *static_cast<test_script*>(state);
    if (std::this_thread::get_id() != script.calling_thread)
        script.hook_off_thread = true;
    if (batch.sequence != script.next_settled)
        script.settled_out_of_order = true;
    if (batch.sequence < script.slow_settles)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++script.next_settled;
    script.last_settled_first = batch.first_record;
    for (std::size_t i = 0; i < batch.hashed; ++i) {
        if (fault_at(script, batch.first_record + i) == fault::settles_past_end &&
            batch.statuses[i] == block_status::hashed) {
            batch.statuses[i] = block_status::past_end;
            batch.hashed = i + 1;
            batch.failed = true;
            return;
        }
    }
}

void finish_test_reader(void* state, unsigned index, unsigned workers)
{
    test_reader& reader = *static_cast<test_reader*>(state);
    ++reader.finishes;
    reader.finish_index = index;
    reader.finish_workers = workers;
}

bool open_test_path(const read_run& run, const read_sample&, void* context, read_path& path)
{
    auto& script = *static_cast<test_script*>(context);
    script.readers.assign(std::size_t{run.workers} + 1, test_reader{});
    for (std::size_t i = 0; i < script.readers.size(); ++i)
        script.readers[i] = {&script, std::minstd_rand(static_cast<unsigned>(i + 1))};
    script.digests = run.digests;
    script.record_count = run.record_count;
    path = read_path{};
    path.run = &script;
    path.open_reader = open_test_reader;
    path.stage = stage_test_batch;
    path.hash = hash_test_batch;
    path.read = read_test_block;
    path.settle = settle_test_batch;
    if (script.with_finish)
        path.finish = finish_test_reader;
    return true;
}

// A run's outcome as the consumer saw it.
struct delivered {
    pipeline_result result;
    std::uint64_t records = 0;  // delivered in order, each as expected
    bool in_order = true;
    std::vector<std::uint64_t> past_end;    // records delivered as past the end
    std::vector<std::uint64_t> unreadable;  // and as unreadable, with their error
};

delivered run_script(test_script& script, record_file& table, unsigned jobs,
                     bool past_end_stops = true, bool read_failed_stops = true)
{
    interrupt_asked = false;
    pipeline_settings settings;
    settings.jobs = jobs;
    settings.past_end_stops = past_end_stops;
    settings.read_failed_stops = read_failed_stops;
    settings.interrupted = test_interrupted;
    delivered seen;
    seen.result = hash_blocks_through(
        table, nullptr, settings,
        [&](const hashed_batch& batch) {
            if (batch.first_record != seen.records ||
                batch.first_record != script.last_settled_first)
                seen.in_order = false;
            for (std::size_t i = 0; i < batch.count; ++i) {
                const std::uint8_t* record = batch.records + i * batch.record_size;
                const std::uint64_t number = batch.first_record + i;
                if (record_number(record) != number)
                    seen.in_order = false;
                if (batch.statuses[i] == block_status::past_end) {
                    seen.past_end.push_back(number);
                } else if (batch.statuses[i] == block_status::read_failed &&
                           batch.read_errors != nullptr &&
                           batch.read_errors[i] == failed_read_error) {
                    seen.unreadable.push_back(number);
                } else if (batch.statuses[i] != block_status::hashed ||
                           batch.digests[i] != (number % 2 == 0 ? first_digest : second_digest)) {
                    seen.in_order = false;
                }
            }
            seen.records += batch.count;
            return true;
        },
        open_test_path, &script);
    return seen;
}

constexpr std::uint64_t table_records = 40000;  // 10 batches of up to 4096 records

TEST(scheduler, delivers_in_record_order_and_ends_at_the_lowest_failing_record_whatever_the_timing)
{
    ASSERT_TRUE(prepare_sha1());
    struct failure_case {
        const char* what;
        unsigned jobs;
        std::map<std::uint64_t, fault> faults;
        bool past_end_stops;
        pipeline_end end;
        std::uint64_t record;  // the failing record, or the records delivered
        block_status status;
        std::vector<std::uint64_t> past_end;  // delivered with that status
        bool read_failed_stops = true;
        std::vector<std::uint64_t> unreadable = {};  // delivered with that status
    };
    const failure_case cases[] = {
        {"no failure, one thread",
         1,
         {},
         true,
         pipeline_end::finished,
         table_records,
         block_status::hashed,
         {}},
        {"no failure, 16 workers",
         16,
         {},
         true,
         pipeline_end::finished,
         table_records,
         block_status::hashed,
         {}},
        {"a failed read, one thread",
         1,
         {{5000, fault::fails}},
         true,
         pipeline_end::block_failed,
         5000,
         block_status::read_failed,
         {}},
        {"the lowest of three, its batch stalled so that later ones fail first",
         8,
         {{9000, fault::stalls},
          {9001, fault::fails},
          {20000, fault::fails},
          {39999, fault::fails}},
         true,
         pipeline_end::block_failed,
         9001,
         block_status::read_failed,
         {}},
        {"a block past the end before a failed read",
         16,
         {{12345, fault::past_end}, {20000, fault::fails}},
         true,
         pipeline_end::block_failed,
         12345,
         block_status::past_end,
         {}},
        {"blocks past the end that don't stop the run",
         16,
         {{0, fault::stalls},
          {100, fault::past_end},
          {12345, fault::past_end},
          {20000, fault::fails}},
         false,
         pipeline_end::block_failed,
         20000,
         block_status::read_failed,
         {100, 12345}},
        {"the first and the last record",
         4,
         {{0, fault::fails}, {39999, fault::fails}},
         true,
         pipeline_end::block_failed,
         0,
         block_status::read_failed,
         {}},
        {"a failure that settle finds, below one a worker found",
         16,
         {{15000, fault::stalls}, {15001, fault::settles_past_end}, {30000, fault::fails}},
         true,
         pipeline_end::block_failed,
         15001,
         block_status::past_end,
         {}},
        {"failed reads handed over, and blocks past the end",
         16,
         {{0, fault::stalls},
          {100, fault::fails},
          {5000, fault::fails},
          {5001, fault::past_end},
          {39999, fault::fails}},
         false,
         pipeline_end::finished,
         table_records,
         block_status::hashed,
         {5001},
         false,
         {100, 5000, 39999}},
        {"failed reads handed over, until a block past the end ends the run",
         16,
         {{100, fault::fails}, {20000, fault::past_end}, {30000, fault::fails}},
         true,
         pipeline_end::block_failed,
         20000,
         block_status::past_end,
         {},
         false,
         {100}},
    };
    table_file file(table_records);
    for (const auto& c : cases) {
        for (int run = 0; run < 10; ++run) {
            test_script script;
            script.faults = c.faults;
            script.pending_first = run % 2 == 1;
            const delivered seen =
                run_script(script, file.table, c.jobs, c.past_end_stops, c.read_failed_stops);
            const pipeline_result& result = seen.result;
            ASSERT_EQ(result.end, c.end) << c.what << ", run " << run;
            EXPECT_TRUE(seen.in_order) << c.what << ", run " << run;
            EXPECT_FALSE(script.read_unstaged || script.hook_off_thread ||
                         script.settled_out_of_order)
                << c.what << ", run " << run;
            EXPECT_EQ(seen.past_end, c.past_end) << c.what << ", run " << run;
            EXPECT_EQ(seen.unreadable, c.unreadable) << c.what << ", run " << run;
            if (c.end == pipeline_end::finished) {
                EXPECT_EQ(seen.records, c.record) << c.what;
                continue;
            }
            EXPECT_EQ(result.record, c.record) << c.what << ", run " << run;
            EXPECT_EQ(seen.records, c.record) << c.what << ", run " << run;
            EXPECT_EQ(result.status, c.status) << c.what << ", run " << run;
            EXPECT_EQ(block_offset(result.entry), c.record % 2 == 0 ? 0 : second_offset) << c.what;
            EXPECT_EQ(result.error_number,
                      c.status == block_status::read_failed ? failed_read_error : 0)
                << c.what;
        }
    }
    // Stalls are waited for, not left behind.
    EXPECT_FALSE(workers_left_running());
}

// Workers may end before the run does, once every batch has been taken;
// one that ended while the calling thread was still to fill the ring would
// leave its batches to no one, and the run would never end. A path that
// lets go of its share at the end sees that once on each worker, after
// its last read.
TEST(scheduler, workers_end_after_the_last_batch_and_let_go_once)
{
    ASSERT_TRUE(prepare_sha1());
    struct end_case {
        const char* what;
        unsigned jobs;
        std::uint64_t slow_settles;
        bool with_finish;
    };
    const end_case cases[] = {
        {"workers that run dry while the calling thread settles the first batches", 2, 3, false},
        {"the same, on a path that lets go at the end", 2, 3, true},
        {"more workers than batches, the whole table in the ring at once", 16, 0, false},
        {"the same, on a path that lets go at the end", 16, 0, true},
    };
    table_file file(table_records);
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            test_script script;
            script.with_finish = c.with_finish;
            script.slow_settles = c.slow_settles;
            std::promise<delivered> ran;
            std::future<delivered> result = ran.get_future();
            std::thread runner([&] { ran.set_value(run_script(script, file.table, c.jobs)); });
            if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                std::fprintf(stderr, "%s: the run never ends\n", c.what);
                std::abort();
            }
            runner.join();
            const delivered seen = result.get();
            ASSERT_EQ(seen.result.end, pipeline_end::finished) << c.what;
            EXPECT_TRUE(seen.in_order) << c.what;
            EXPECT_EQ(seen.records, table_records) << c.what;
            const unsigned workers = seen.result.worker_threads;
            ASSERT_GT(workers, 1U) << c.what;
            EXPECT_EQ(script.readers[0].finishes, 0U) << c.what;
            for (unsigned i = 1; i <= workers && c.with_finish; ++i) {
                const test_reader& reader = script.readers[i];
                EXPECT_EQ(reader.finishes, 1U) << c.what << ", worker " << i;
                EXPECT_EQ(reader.finish_index, i) << c.what << ", worker " << i;
                EXPECT_EQ(reader.finish_workers, workers) << c.what << ", worker " << i;
                EXPECT_FALSE(reader.read_after_finish) << c.what << ", worker " << i;
            }
        }
    }
}

TEST(scheduler, an_interrupt_ends_the_run)
{
    ASSERT_TRUE(prepare_sha1());
    struct interrupt_case {
        const char* what;
        unsigned jobs;
        std::map<std::uint64_t, fault> faults;
        std::uint64_t delivered;  // records, where the timing fixes it
        bool read_failed_stops = true;
    };
    // A read that the interrupt cut short is no failed read, even where the
    // consumer takes failed reads: the last of a batch, or of the run.
    const interrupt_case cases[] = {
        {"one thread, within the second batch", 1, {{7000, fault::interrupts}}, 4096},
        {"16 workers, within the second batch", 16, {{7000, fault::interrupts}}, 4096},
        {"one thread, a read cut short at the end of the first batch",
         1,
         {{4095, fault::interrupted}},
         0,
         false},
        {"16 workers, a read cut short at the end of the second batch",
         16,
         {{8191, fault::interrupted}},
         4096,
         false},
        {"16 workers, a read cut short at the end of the run",
         16,
         {{table_records - 1, fault::interrupted}},
         table_records - table_records % 4096,
         false},
    };
    table_file file(table_records);
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            test_script script;
            script.faults = c.faults;
            script.pending_first = run % 2 == 1;
            const delivered seen =
                run_script(script, file.table, c.jobs, true, c.read_failed_stops);
            EXPECT_EQ(seen.result.end, pipeline_end::interrupted) << c.what;
            EXPECT_TRUE(seen.in_order) << c.what;
            EXPECT_TRUE(seen.unreadable.empty()) << c.what;
            // The batches before the interrupt's may or may not have been
            // handed over when a worker sees it; none after.
            EXPECT_LE(seen.records, c.delivered) << c.what;
            if (c.jobs == 1) {
                EXPECT_EQ(seen.records, c.delivered) << c.what;
            }
        }
    }
}

// The progress hook is told of the records done as they are done: while the
// first batch stalls, on the calling thread alone and with workers.
TEST(scheduler, tells_how_far_the_run_has_got_within_a_slow_batch)
{
    struct told {
        std::uint64_t delivered = 0;  // records the consumer had by then
        run_progress done;
    };
    struct watch {
        std::vector<told> calls;
        std::uint64_t delivered = 0;
    };
    ASSERT_TRUE(prepare_sha1());
    table_file file(table_records);
    for (const unsigned jobs : {1U, 4U}) {
        test_script script;
        for (std::uint64_t record = 0; record < 50; ++record)
            script.faults[record] = fault::stalls;  // a second in all
        watch seen;
        interrupt_asked = false;
        pipeline_settings settings;
        settings.jobs = jobs;
        settings.interrupted = test_interrupted;
        settings.progress_context = &seen;
        settings.progress = [](void* context, const run_progress& done) {
            auto& at = *static_cast<watch*>(context);
            at.calls.push_back({at.delivered, done});
        };
        const pipeline_result result = hash_blocks_through(
            file.table, nullptr, settings,
            [&](const hashed_batch& batch) {
                seen.delivered += batch.count;
                return true;
            },
            open_test_path, &script);
        ASSERT_EQ(result.end, pipeline_end::finished) << jobs;
        std::uint64_t within_first = 0;  // calls that counted records of the first batch
        std::uint64_t last = 0;
        for (const told& call : seen.calls) {
            if (call.delivered == 0 && call.done.records > 0)
                ++within_first;
            EXPECT_GE(call.done.records, last) << jobs;
            last = call.done.records;
        }
        EXPECT_GE(within_first, 10U) << jobs;
        ASSERT_FALSE(seen.calls.empty());
        EXPECT_EQ(seen.calls.back().done.records, table_records) << jobs;
        EXPECT_EQ(seen.calls.back().done.bytes, table_records / 2 * (first_length + second_length))
            << jobs;
    }
}

// Any path may serve the whole image's digests through the read-path
// interface, in table order too: the test's path hands the image over in
// pieces as it stages its batches, on the calling thread alone and with
// workers. A piece that does not
// follow the one before or a read that fails leaves them unknown.
TEST(scheduler, a_path_of_its_own_serves_the_whole_image_s_digests)
{
    struct serving_case {
        const char* what;
        std::uint64_t skip_at_batch;
        std::uint64_t fail_at_batch;
        digests_lost lost;
    };
    const serving_case cases[] = {
        {"every byte in order", 0, 0, digests_lost::no},
        {"a byte skipped", 2, 0, digests_lost::not_read_whole},
        {"a read that fails", 0, 2, digests_lost::read_failed},
    };
    // From Python's zlib and hashlib.
    const std::array<std::uint8_t, 4> crc32 = {0xcd, 0x2b, 0xb1, 0x81};
    const std::array<std::uint8_t, 16> md5 = {0x06, 0x87, 0x77, 0xea, 0x6e, 0xf0, 0x35, 0x07,
                                              0x8a, 0x29, 0x49, 0xb8, 0x92, 0x94, 0xf8, 0xec};
    ASSERT_TRUE(prepare_sha1());
    table_file file(table_records);
    for (const serving_case& c : cases) {
        for (const unsigned jobs : {1U, 4U}) {
            test_script script;
            script.skip_at_batch = c.skip_at_batch;
            script.fail_at_batch = c.fail_at_batch;
            pipeline_settings settings;
            settings.jobs = jobs;
            settings.image_digests = image_crc32 | image_md5;
            const pipeline_result result = hash_blocks_through(
                file.table, nullptr, settings, [](const hashed_batch&) { return true; },
                open_test_path, &script);
            ASSERT_EQ(result.end, pipeline_end::finished) << c.what << ", jobs " << jobs;
            const image_digests& got = result.digests;
            EXPECT_EQ(got.asked, image_crc32 | image_md5) << c.what << ", jobs " << jobs;
            EXPECT_EQ(got.lost, c.lost) << c.what << ", jobs " << jobs;
            if (c.lost == digests_lost::read_failed) {
                EXPECT_EQ(got.lost_at, 20U) << c.what << ", jobs " << jobs;
                EXPECT_EQ(got.error_number, failed_read_error) << c.what << ", jobs " << jobs;
            }
            if (c.lost != digests_lost::no)
                continue;
            EXPECT_EQ(got.bytes, image.size()) << c.what << ", jobs " << jobs;
            EXPECT_TRUE(std::equal(crc32.begin(), crc32.end(),
                                   got.values[image_digest_index(image_crc32)].begin()))
                << jobs;
            EXPECT_TRUE(std::equal(md5.begin(), md5.end(),
                                   got.values[image_digest_index(image_md5)].begin()))
                << jobs;
        }
    }
    // A path that serves none leaves them unknown.
    test_script script;
    pipeline_settings settings;
    settings.image_digests = image_crc32;
    const pipeline_result result = hash_blocks_through(
        file.table, nullptr, settings, [](const hashed_batch&) { return true; },
        [](const read_run& run, const read_sample& sample, void* context, read_path& path) {
            read_run without = run;
            without.digests = {};
            return open_test_path(without, sample, context, path);
        },
        &script);
    EXPECT_EQ(result.digests.lost, digests_lost::not_read_whole);
}

// The only test that leaves a worker behind: workers_left_running() is the
// process's, so the check before the run holds where each test runs alone
// (as ctest runs them) or this one runs last.
TEST(scheduler, a_stuck_worker_does_not_keep_the_run)
{
    ASSERT_TRUE(prepare_sha1());
    struct stuck_case {
        const char* what;
        std::map<std::uint64_t, fault> faults;
        bool interrupt;  // asked for once the read is stuck
        pipeline_end end;
    };
    const stuck_case cases[] = {
        {"a lower record fails",
         {{20000, fault::sticks}, {5000, fault::fails_once_stuck}},
         false,
         pipeline_end::block_failed},
        {"an interrupt while the calling thread waits for it",
         {{0, fault::sticks}},
         true,
         pipeline_end::interrupted},
    };
    EXPECT_FALSE(workers_left_running());
    table_file file(table_records);
    // Kept for the whole process: a worker left behind may still read them.
    static test_script scripts[std::size(cases)];
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const stuck_case& c = cases[k];
        test_script& script = scripts[k];
        script.faults = c.faults;
        std::thread interrupter;
        if (c.interrupt) {
            interrupter = std::thread([&] {
                std::unique_lock hold(script.lock);
                script.changed.wait_for(hold, std::chrono::seconds(5),
                                        [&] { return script.stuck; });
                interrupt_asked = true;
            });
        }
        // The grace period is 250 ms; a sanitizer slows the rest. A run that
        // waited for the stuck read would never end: that ends the test.
        std::promise<delivered> ran;
        std::future<delivered> result = ran.get_future();
        std::thread runner([&] { ran.set_value(run_script(script, file.table, 4)); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the run waits for the stuck worker\n", c.what);
            std::abort();
        }
        runner.join();
        if (interrupter.joinable())
            interrupter.join();
        const delivered seen = result.get();
        EXPECT_EQ(seen.result.end, c.end) << c.what;
        EXPECT_TRUE(seen.in_order) << c.what;
        EXPECT_TRUE(workers_left_running()) << c.what;
        std::unique_lock hold(script.lock);
        EXPECT_TRUE(script.stuck) << c.what;
        script.released = true;
        script.changed.notify_all();
        if (script.stuck)
            script.changed.wait(hold, [&] { return script.returned; });
    }
}

}  // namespace

}  // namespace engine
