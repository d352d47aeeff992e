// The whole image's digests as a read path reads it from its start to its
// end: each piece read is handed over in order, copied into a ring of large
// chunks, and digested on threads of their own (one for each digest), beside
// the workers that hash the blocks. MD5 and SHA-x can't be split, so the
// slowest of them sets the pace: the ring lets the others and the block
// hashing run ahead of it by a few chunks only, whatever the image's size.
#pragma once

#include "engine/image_digests.h"

#include <cstddef>
#include <cstdint>

namespace engine {

struct digest_tap;

// Starts the digests of kinds (an image_digest_bit set), on the thread that
// hands the bytes over. Null where there is no memory for them.
digest_tap* start_digest_tap(unsigned kinds);

// Moves the digests to threads of their own, with their ring, from the next
// piece on, where the run may use more than one CPU (cpus) and memory and
// threads can be had; else they stay on the calling thread. Called once the
// run has what it can't do without, so that the ring never takes the memory
// that the run needs (under a limit on the process's memory, say).
void thread_digest_tap(digest_tap& tap, unsigned cpus);

// The image's bytes from offset on, as they are read. A piece that does not
// start where the last ended (bytes skipped) leaves the digests unknown.
void tap_bytes(digest_tap& tap, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t length);

// A read at offset failed with the system's error: the digests are unknown.
void tap_read_failed(digest_tap& tap, std::uint64_t offset, int error_number);

// The image's end has been read: it is offset bytes long.
void tap_ended(digest_tap& tap, std::uint64_t offset);

// Ends the digests and frees the tap: the digests where every byte up to
// the end was handed over, else why they are unknown. Its threads never wait
// on the system, so they are waited for to their end: none outlives the tap.
image_digests finish_digest_tap(digest_tap* tap);

// Tests alone set it: each digest thread calls it with its index (from 1)
// as the last of its work, once its digests are finished. Null: not called.
extern void (*digest_thread_ends)(unsigned index);

}  // namespace engine
