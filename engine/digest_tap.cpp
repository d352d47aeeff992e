#include "digest_tap.h"

#include "engine/heap_buffer.h"
#include "running_hash.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace engine {

namespace {

// Large enough that the hand-over costs nothing against digesting a chunk;
// few enough that a pipe's run stays small (32 MiB in all).
constexpr std::size_t chunk_size = std::size_t{4} << 20;
constexpr std::size_t chunk_count = 8;

struct digest_chunk {
    byte_buffer bytes;
    std::size_t length = 0;
    unsigned pending = 0;  // threads that have yet to digest it
};

}  // namespace

struct digest_tap {
    unsigned kinds = 0;
    image_digests result;
    // By the place of each kind in image_digest_kinds; each belongs to the
    // one thread that digests it (the calling thread, without threads).
    std::array<running_hash, image_digest_count> hashes{};
    std::array<bool, image_digest_count> failed{};
    std::array<std::size_t, image_digest_count> asked{};  // places of the kinds asked for
    std::size_t asked_count = 0;
    bool ended = false;  // the calling thread's: the image's end was handed over

    // Threads. Chunk sequence numbers count from 0; chunk s lives in
    // chunks[s % chunk_count].
    bool threaded = false;
    worker_pool pool;
    std::mutex lock;
    std::condition_variable ready;  // a chunk was published, or the tap closed
    std::condition_variable freed;  // a chunk was digested by every thread
    std::condition_variable done;   // a thread finished its digests
    std::array<digest_chunk, chunk_count> chunks;
    unsigned threads = 0;                // started: known once started is set
    bool started = false;                // under lock
    std::uint64_t published = 0;         // under lock
    bool closed = false;                 // under lock: no more chunks
    unsigned finished = 0;               // threads through, under lock
    std::atomic<bool> abandoned{false};  // the digests are lost: the threads need not go on
    std::uint64_t filling = 0;           // the calling thread's: the chunk it fills
};

namespace {

void hash_piece(digest_tap& tap, std::size_t place, const std::uint8_t* bytes, std::size_t length)
{
    if (!tap.failed[place] && !add_to_running_hash(tap.hashes[place], bytes, length))
        tap.failed[place] = true;
}

void finish_hash(digest_tap& tap, std::size_t place)
{
    if (tap.failed[place] || tap.abandoned.load(std::memory_order_relaxed)) {
        abandon_running_hash(tap.hashes[place]);
        return;
    }
    if (!finish_running_hash(tap.hashes[place], tap.result.values[place].data()))
        tap.failed[place] = true;
}

// A digest thread (index from 1): the kinds asked for whose place among
// them leaves index - 1 over when divided by the threads started.
void digest_work(void* context, void*, unsigned index)
{
    digest_tap& tap = *static_cast<digest_tap*>(context);
    std::unique_lock lock(tap.lock);
    tap.ready.wait(lock, [&] { return tap.started; });
    const unsigned threads = tap.threads;
    for (std::uint64_t sequence = 0;; ++sequence) {
        tap.ready.wait(lock, [&] { return tap.published > sequence || tap.closed; });
        if (tap.published == sequence)
            break;
        digest_chunk& chunk = tap.chunks[sequence % chunk_count];
        lock.unlock();
        if (!tap.abandoned.load(std::memory_order_relaxed)) {
            for (std::size_t at = index - 1; at < tap.asked_count; at += threads)
                hash_piece(tap, tap.asked[at], chunk.bytes.get(), chunk.length);
        }
        lock.lock();
        if (--chunk.pending == 0)
            tap.freed.notify_all();
    }
    lock.unlock();
    for (std::size_t at = index - 1; at < tap.asked_count; at += threads)
        finish_hash(tap, tap.asked[at]);
    lock.lock();
    ++tap.finished;
    tap.done.notify_all();
}

void* digest_thread_context(void* context, unsigned)
{
    return context;
}

void wake_digest_threads(void* context)
{
    digest_tap& tap = *static_cast<digest_tap*>(context);
    const std::lock_guard guard(tap.lock);
    tap.closed = true;
    tap.ready.notify_all();
}

// Hands the chunk being filled to the threads, and waits until the next one
// is free.
void publish(digest_tap& tap)
{
    std::unique_lock lock(tap.lock);
    tap.chunks[tap.filling % chunk_count].pending = tap.threads;
    ++tap.published;
    tap.ready.notify_all();
    ++tap.filling;
    digest_chunk& next = tap.chunks[tap.filling % chunk_count];
    tap.freed.wait(lock, [&] { return next.pending == 0; });
    next.length = 0;
}

void lose(digest_tap& tap, digests_lost why)
{
    if (tap.result.lost != digests_lost::no)
        return;
    tap.result.lost = why;
    tap.abandoned.store(true, std::memory_order_relaxed);
}

bool start_threads(digest_tap& tap)
{
    for (digest_chunk& chunk : tap.chunks) {
        chunk.bytes = allocate_bytes(chunk_size);
        if (!chunk.bytes)
            return false;
    }
    const unsigned started = start_workers(tap.pool, static_cast<unsigned>(tap.asked_count),
                                           digest_thread_context, digest_work, &tap);
    const std::lock_guard guard(tap.lock);
    tap.threads = started;
    tap.started = true;
    tap.ready.notify_all();
    return started > 0;
}

}  // namespace

digest_tap* start_digest_tap(unsigned kinds)
{
    std::unique_ptr<digest_tap> tap(new (std::nothrow) digest_tap);
    if (!tap)
        return nullptr;
    tap->kinds = kinds & all_image_digests;
    tap->result.asked = tap->kinds;
    for (std::size_t place = 0; place < image_digest_count; ++place) {
        if ((tap->kinds & image_digest_kinds[place].bit) == 0)
            continue;
        tap->asked[tap->asked_count++] = place;
        if (!start_running_hash(tap->hashes[place], image_digest_kinds[place].bit))
            tap->failed[place] = true;
    }
    return tap.release();
}

void thread_digest_tap(digest_tap& tap)
{
    if (tap.threaded || tap.asked_count == 0 || tap.result.lost != digests_lost::no)
        return;
    // Where no thread can be started (or no chunk had), the calling thread
    // goes on digesting each piece as it comes. From here on the threads
    // own the hashes: starting them orders what the calling thread did
    // before them.
    if (!start_threads(tap)) {
        for (digest_chunk& chunk : tap.chunks)
            chunk.bytes.reset();
    }
    tap.threaded = tap.pool.started > 0;
}

void tap_bytes(digest_tap& tap, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length)
{
    if (tap.result.lost != digests_lost::no || length == 0)
        return;
    if (offset != tap.result.bytes || tap.ended) {
        lose(tap, digests_lost::not_read_whole);
        return;
    }
    tap.result.bytes += length;
    if (!tap.threaded) {
        for (std::size_t at = 0; at < tap.asked_count; ++at)
            hash_piece(tap, tap.asked[at], bytes, length);
        return;
    }
    while (length > 0) {
        digest_chunk& chunk = tap.chunks[tap.filling % chunk_count];
        const std::size_t taken = std::min(length, chunk_size - chunk.length);
        std::memcpy(chunk.bytes.get() + chunk.length, bytes, taken);
        chunk.length += taken;
        bytes += taken;
        length -= taken;
        if (chunk.length == chunk_size)
            publish(tap);
    }
}

void tap_read_failed(digest_tap& tap, std::uint64_t offset, int error_number)
{
    if (tap.result.lost != digests_lost::no)
        return;
    tap.result.lost_at = offset;
    tap.result.error_number = error_number;
    lose(tap, digests_lost::read_failed);
}

void tap_ended(digest_tap& tap, std::uint64_t offset)
{
    if (offset != tap.result.bytes)
        lose(tap, digests_lost::not_read_whole);
    tap.ended = true;
}

image_digests finish_digest_tap(digest_tap* tap_owner)
{
    std::unique_ptr<digest_tap> owner(tap_owner);
    digest_tap& tap = *owner;
    if (!tap.ended)
        lose(tap, digests_lost::not_read_whole);
    if (tap.threaded) {
        if (tap.result.lost == digests_lost::no && tap.chunks[tap.filling % chunk_count].length > 0)
            publish(tap);
        // The threads never wait on the system, so they are waited for to
        // the end: each finishes its digests and frees its library's state.
        wake_digest_threads(&tap);
        {
            std::unique_lock lock(tap.lock);
            tap.done.wait(lock, [&] { return tap.finished == tap.threads; });
        }
        (void)stop_workers(tap.pool, wake_digest_threads, &tap);
    } else {
        for (std::size_t at = 0; at < tap.asked_count; ++at)
            finish_hash(tap, tap.asked[at]);
    }
    for (std::size_t at = 0; at < tap.asked_count; ++at) {
        if (tap.failed[tap.asked[at]])
            lose(tap, digests_lost::library_failed);
    }
    image_digests result = tap.result;
    result.threads = tap.pool.started;
    if (result.lost != digests_lost::no)
        result.values = {};
    return result;
}

}  // namespace engine
