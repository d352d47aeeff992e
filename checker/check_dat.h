// quorvel-check --dat: the disc databases read before the image is opened,
// the whole image's digests they need, and the verdict on the image, as a
// line for a person or as JSON.
#pragma once

#include "dat/dat.h"
#include "engine/image_digests.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace checker {

// Reads each DAT named, in order; reports the first that can't be read
// (with the line where it broke) and gives false.
bool read_dats(const std::vector<const char*>& paths, std::vector<dat::datafile>& dats);

// The whole image's digests (an image_digest_bit set) the DATs need to judge
// an image of size bytes; size below 0 where it can't be told before the
// image is read (a pipe): then those any entry gives.
unsigned digests_for_dats(const std::vector<dat::datafile>& dats, std::int64_t size);

struct image_verdict {
    bool decided = false;  // false: the digests it needed are unknown
    std::uint64_t size = 0;
    std::size_t dats = 0;  // how many were given
    dat::verdict verdict;
};

// The verdict on an image of size bytes with these digests (those asked for
// or needed; they may be unknown).
image_verdict judge_image(const std::vector<dat::datafile>& dats, std::uint64_t size,
                          const engine::image_digests& digests);

// The verdict on the whole image whose digests these are, of the size they
// read where they are known, else of size (the image's now; -1, where it
// can't be told, as 0).
image_verdict judge_whole_image(const std::vector<dat::datafile>& dats, std::int64_t size,
                                const engine::image_digests& digests);

inline bool image_matched(const image_verdict& verdict)
{
    return verdict.decided && verdict.verdict.kind == dat::verdict_kind::matched;
}

// The line after the summary. given is the image's name as given ("-"),
// which the line names as every line does (cli::shown_image_name).
std::string verdict_line(const image_verdict& verdict, const std::string& given);

// The verdict as a JSON object.
std::string verdict_json(const image_verdict& verdict);

// What the images of one check make of a game that any of them matched a
// file of: which of its files (those a DAT can vouch for: all but its
// nodump entries) some image matched.
struct game_finding {
    const dat::datafile* dat = nullptr;
    std::uint32_t game = 0;
    std::uint32_t first_rom = 0;  // the game's entries: roms[first_rom, first_rom + found.size())
    std::vector<bool> found;      // by entry of the game
};

// The games, in the order the images first matched a file of each.
struct game_findings {
    std::vector<game_finding> games;
    std::map<std::pair<const dat::datafile*, std::uint32_t>, std::size_t> place;  // in games
};

// Notes the files that an image's verdict matched.
void note_matches(game_findings& findings, const image_verdict& verdict);

// How many of the game's files count, and how many of those were found.
std::size_t game_files(const game_finding& game);
std::size_t game_files_found(const game_finding& game);

// "game "GAME" in DAT: complete, all N files match (status: verified)", or
// "game "GAME" in DAT: M of N files match; not found: "FILE", ...".
std::string game_line(const game_finding& game);

// {"game":...,"dat":...,"dat_name":...,"files":N,"found":M,"complete":...,
// "statuses":[...],"not_found":[...]}.
std::string game_json(const game_finding& game);

}  // namespace checker
