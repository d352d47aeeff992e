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

void (*digest_thread_ends)(unsigned index) = nullptr;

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

    // Threads: none (0) until thread_digest_tap starts them. Chunk sequence
    // numbers count from 0; chunk s lives in chunks[s % chunk_count].
    worker_pool pool;
    std::mutex lock;
    std::condition_variable ready;  // a chunk was published, or the ring closed
    std::condition_variable freed;  // a chunk was digested by every thread
    std::array<digest_chunk, chunk_count> chunks;
    unsigned threads = 0;                // started: known to them once started is set
    bool started = false;                // under lock
    std::uint64_t published = 0;         // under lock
    bool closed = false;                 // under lock: no more chunks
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

// The work of one digest thread, or of the calling thread where there is
// none: share (from 0) of shares is the kinds asked for whose place among
// them leaves share over when divided by shares.
void digest_share(digest_tap& tap, unsigned share, unsigned shares, const std::uint8_t* bytes,
                  std::size_t length)
{
    if (tap.abandoned.load(std::memory_order_relaxed))
        return;
    for (std::size_t at = share; at < tap.asked_count; at += shares)
        hash_piece(tap, tap.asked[at], bytes, length);
}

void finish_share(digest_tap& tap, unsigned share, unsigned shares)
{
    for (std::size_t at = share; at < tap.asked_count; at += shares)
        finish_hash(tap, tap.asked[at]);
}

// A digest thread (index from 1): share index - 1 of every chunk in turn,
// until the ring closes.
void digest_work(void* context, void*, unsigned index)
{
    digest_tap& tap = *static_cast<digest_tap*>(context);
    std::unique_lock lock(tap.lock);
    tap.ready.wait(lock, [&] { return tap.started; });
    const unsigned shares = tap.threads;
    for (std::uint64_t sequence = 0;; ++sequence) {
        tap.ready.wait(lock, [&] { return tap.published > sequence || tap.closed; });
        if (tap.published == sequence)
            break;
        digest_chunk& chunk = tap.chunks[sequence % chunk_count];
        lock.unlock();
        digest_share(tap, index - 1, shares, chunk.bytes.get(), chunk.length);
        lock.lock();
        if (--chunk.pending == 0)
            tap.freed.notify_all();
    }
    lock.unlock();
    finish_share(tap, index - 1, shares);
    if (digest_thread_ends != nullptr)
        digest_thread_ends(index);
}

void* digest_thread_context(void* context, unsigned)
{
    return context;
}

void close_ring(void* context)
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

// Where there are threads, copies the piece into the ring for them; else
// digests it here.
void hand_over(digest_tap& tap, const std::uint8_t* bytes, std::size_t length)
{
    if (tap.threads == 0) {
        digest_share(tap, 0, 1, bytes, length);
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

// Finishes the digests, each where it was done. The threads never wait on
// the system: once the ring closes they are joined, whatever it takes, so
// none is left with the tap freed (as stop_workers would leave one after its
// grace).
void finish_shares(digest_tap& tap)
{
    if (tap.threads == 0) {
        finish_share(tap, 0, 1);
        return;
    }
    if (tap.result.lost == digests_lost::no && tap.chunks[tap.filling % chunk_count].length > 0)
        publish(tap);
    join_workers(tap.pool, close_ring, &tap);
}

void lose(digest_tap& tap, digests_lost why)
{
    if (tap.result.lost != digests_lost::no)
        return;
    tap.result.lost = why;
    tap.abandoned.store(true, std::memory_order_relaxed);
}

// Gives the number of threads started, with the ring they need: 0 where
// either can't be had.
unsigned start_threads(digest_tap& tap)
{
    for (digest_chunk& chunk : tap.chunks) {
        chunk.bytes = allocate_bytes(chunk_size);
        if (!chunk.bytes)
            return 0;
    }
    const unsigned started = start_workers(tap.pool, static_cast<unsigned>(tap.asked_count),
                                           digest_thread_context, digest_work, &tap);
    const std::lock_guard guard(tap.lock);
    tap.threads = started;
    tap.started = true;
    tap.ready.notify_all();
    return started;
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

void thread_digest_tap(digest_tap& tap, unsigned cpus)
{
    if (cpus < 2 || tap.threads > 0 || tap.asked_count == 0 || tap.result.lost != digests_lost::no)
        return;
    // Where no thread can be started (or no chunk had), the calling thread
    // goes on digesting each piece as it comes. From here on the threads
    // own the hashes: starting them orders what the calling thread did
    // before them.
    if (start_threads(tap) == 0) {
        for (digest_chunk& chunk : tap.chunks)
            chunk.bytes.reset();
    }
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
    hand_over(tap, bytes, length);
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
    finish_shares(tap);
    for (std::size_t at = 0; at < tap.asked_count; ++at) {
        if (tap.failed[tap.asked[at]])
            lose(tap, digests_lost::library_failed);
    }
    image_digests result = tap.result;
    result.threads = tap.threads;
    if (result.lost != digests_lost::no)
        result.values = {};
    return result;
}

}  // namespace engine
