/*
 * Reads the DATs, tells which digests an image of a given size needs, and judges the image against
 * the DATs' entries by size and digests. The resulting verdict becomes a line of text or JSON, and
 * note_matches gathers the matches of one image after another by game, from which a game's files
 * are told as found or not found. Verdicts and findings hold pointers into the DATs, so the DATs
 * must outlive both and not be moved or added to in between.
 */
#include "check_dat.h"

#include "check_json.h"
#include "cli/image_operand.h"
#include "cli/report.h"
#include "cli/shown_name.h"
#include "platform/files.h"
#include "platform/interrupts.h"

#include <algorithm>

namespace checker {

namespace {

// The DAT's digests are the engine's, kind by kind in the same places.
dat::digests as_dat_digests(const engine::image_digests& image)
{
    dat::digests digests;
    digests.given = image.asked;
    digests.values = image.values;
    return digests;
}

// For the lines of text only: a DAT without a name goes by its path there, while the JSON gives
// both as they stand.
const std::string& dat_name(const dat::datafile& file)
{
    return file.name.empty() ? file.path : file.name;
}

}  // namespace

// Appends to dats in the order of paths. The first DAT that can't be read ends it with the problem
// reported, and those read before it stay in dats.
bool read_dats(const std::vector<const char*>& paths, std::vector<dat::datafile>& dats)
{
    std::vector<const char*> read_from;
    for (const char* path : paths) {
        // A DAT given twice, by its name or another (a link), counts its
        // entries once; so does one whose copy was given (a pipe's).
        if (std::any_of(read_from.begin(), read_from.end(),
                        [&](const char* earlier) { return platform::same_file(earlier, path); }))
            continue;
        dat::read_result read = dat::read_dat_file(path, platform::interrupt_requested);
        if (!read.dat) {
            if (read.failure.interrupted) {
                cli::report_problem("interrupted");
            } else {
                // The whole text: the path, the zip's member and the token quoted
                // are the DAT's, and no part of it is escaped before.
                cli::report_problem("%s",
                                    cli::shown_name(dat::describe_failure(read.failure)).c_str());
            }
            return false;
        }
        // Noted even if its entries prove to be a copy below, so that a further name for the same
        // file is passed over without being read.
        read_from.push_back(path);
        if (std::none_of(dats.begin(), dats.end(), [&](const dat::datafile& earlier) {
                return dat::same_entries(earlier, *read.dat);
            }))
            dats.push_back(std::move(*read.dat));
    }
    return true;
}

// A negative size means one not known yet: then the digests that an entry of whatever size might
// need are asked for.
unsigned digests_for_dats(const std::vector<dat::datafile>& dats, std::int64_t size)
{
    if (size >= 0)
        return dat::digests_needed(dats, static_cast<std::uint64_t>(size));
    return dat::digests_needed_by_any_size(dats);
}

image_verdict judge_image(const std::vector<dat::datafile>& dats, std::uint64_t size,
                          const engine::image_digests& digests)
{
    image_verdict judged;
    judged.size = size;
    judged.dats = dats.size();
    const unsigned needed = dat::digests_needed(dats, size);
    // No entry of its size needs no digest; one that needs digests needs
    // them known.
    judged.decided = needed == 0 || engine::digests_known(digests);
    if (!judged.decided)
        return judged;
    // Stays without digests when they are unknown. Only a needed of 0 gets that far, so the match
    // then rests on size alone.
    dat::digests image;
    if (engine::digests_known(digests))
        image = as_dat_digests(digests);
    judged.verdict = dat::match_image(dats, size, image);
    return judged;
}

// Known digests carry their own byte count, which is taken over size. Without them size is used,
// raised to 0 where negative, since the cast would turn -1 into 2^64 - 1.
image_verdict judge_whole_image(const std::vector<dat::datafile>& dats, std::int64_t size,
                                const engine::image_digests& digests)
{
    const std::uint64_t judged = engine::digests_known(digests)
                                     ? digests.bytes
                                     : static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    return judge_image(dats, judged, digests);
}

// Names out of the DATs pass through cli::shown_name before they join the line, the image's own
// through cli::shown_image_name.
std::string verdict_line(const image_verdict& verdict, const std::string& given)
{
    const std::string image = cli::shown_image_name(given.c_str());
    const std::string size = std::to_string(verdict.size) + " bytes";
    // Has to come before the switch: judge_image leaves the kind unset when nothing was decided.
    if (!verdict.decided)
        return image + ": no verdict from the DAT: its digests are unknown";
    switch (verdict.verdict.kind) {
    case dat::verdict_kind::matched:
    case dat::verdict_kind::matched_bad_dump: {
        // The first entry that is not a bad dump, in the DATs' order; where
        // every one is, the first of them.
        const std::vector<dat::match>& matches = verdict.verdict.matches;
        const auto good = std::find_if(matches.begin(), matches.end(), [](const dat::match& m) {
            return m.entry->status != dat::rom_status::baddump;
        });
        // A matched kind must bring at least one match: front() here and the size() - 1 below
        // depend on it.
        const dat::match& found = good != matches.end() ? *good : matches.front();
        std::string line =
            image +
            (verdict.verdict.kind == dat::verdict_kind::matched ? ": matches \""
                                                                : ": is a bad dump: matches \"") +
            cli::shown_name(dat::game_name(found)) + "\", file \"" +
            cli::shown_name(dat::rom_name(found)) + "\", in " +
            cli::shown_name(dat_name(*found.dat));
        const std::string_view status = dat::status_name(found.entry->status);
        if (!status.empty())
            line += " (status: " + cli::shown_name(status) + ")";
        // The entry named above is not counted again: three matches end in "and 2 more entries".
        const std::size_t more = verdict.verdict.matches.size() - 1;
        if (more > 0)
            line += ", and " + std::to_string(more) + (more == 1 ? " more entry" : " more entries");
        return line;
    }
    case dat::verdict_kind::no_entry_of_size:
        return image + ": no entry of " +
               (verdict.dats == 1 ? std::string("the DAT")
                                  : std::to_string(verdict.dats) + " DATs") +
               " has its size, " + size;
    case dat::verdict_kind::no_digests_agree: {
        // Entries that give no size are told apart from those of the image's size. With none of
        // its size and two without one, the line reads "no entry has its size, N bytes, and 2 give
        // none, but none has its digests".
        const std::size_t count = verdict.verdict.entries_of_size;
        const std::size_t sizeless = verdict.verdict.entries_without_size;
        std::string line = image + ": ";
        if (count == 0) {
            line += "no entry has";
        } else {
            line += std::to_string(count) + (count == 1 ? " entry has" : " entries have");
        }
        line += " its size, " + size;
        if (sizeless > 0) {
            line += ", and " + std::to_string(sizeless) + (sizeless == 1 ? " gives" : " give") +
                    " none";
        }
        return line + ", but none has its digests";
    }
    }
    return "";
}

// An undecided verdict has the same keys as the others, with "unknown" and an empty list of
// matches, so a reader needs no separate case for it.
std::string verdict_json(const image_verdict& verdict)
{
    std::string text = "{\"verdict\":";
    if (!verdict.decided) {
        text += "\"unknown\"";
    } else {
        switch (verdict.verdict.kind) {
        case dat::verdict_kind::matched:
            text += "\"matched\"";
            break;
        case dat::verdict_kind::matched_bad_dump:
            text += "\"matched_bad_dump\"";
            break;
        case dat::verdict_kind::no_entry_of_size:
            text += "\"no_entry_of_size\"";
            break;
        case dat::verdict_kind::no_digests_agree:
            text += "\"no_digests_agree\"";
            break;
        }
    }
    text += ",\"size\":" + std::to_string(verdict.size);
    text += ",\"entries_of_size\":" + std::to_string(verdict.verdict.entries_of_size);
    text += ",\"entries_without_size\":" + std::to_string(verdict.verdict.entries_without_size);
    text += ",\"matches\":[";
    for (const dat::match& found : verdict.verdict.matches) {
        // The first match is known by its address, which needs the loop to go by reference; a copy
        // would never compare equal.
        if (&found != &verdict.verdict.matches.front())
            text += ',';
        text += "{\"dat\":" + json_string(found.dat->path);
        text += ",\"dat_name\":" + json_string(found.dat->name);
        text += ",\"game\":" + json_string(dat::game_name(found));
        text += ",\"file\":" + json_string(dat::rom_name(found));
        const std::string_view status = dat::status_name(found.entry->status);
        // An entry whose status has no name gets null, not an empty string.
        text += ",\"status\":" + (status.empty() ? std::string("null") : json_string(status));
        text += '}';
    }
    return text + "]}";
}

namespace {

// A nodump entry is a file that no one has dumped: no image can match it,
// and a game is whole without it.
bool counts_for_game(const dat::rom& entry)
{
    return entry.status != dat::rom_status::nodump;
}

// A game's entries lie in a row in its DAT's roms, and k counts from the first of them: with
// first_rom 40, k = 2 is roms[42]. The bits of found use the same k.
const dat::rom& entry_of(const game_finding& game, std::size_t k)
{
    return game.dat->roms[game.first_rom + k];
}

std::string_view name_of(const game_finding& game)
{
    return dat::game_name(*game.dat, game.dat->games[game.game]);
}

std::string_view entry_name(const game_finding& game, std::size_t k)
{
    return dat::rom_name(*game.dat, entry_of(game, k));
}

// The statuses of the game's counted files, each once, in their order.
std::vector<std::string_view> game_statuses(const game_finding& game)
{
    // A linear search is enough, since the list can't grow past the number of different status
    // names.
    std::vector<std::string_view> statuses;
    for (std::size_t k = 0; k < game.found.size(); ++k) {
        const dat::rom& entry = entry_of(game, k);
        if (!counts_for_game(entry) || entry.status == dat::rom_status::none)
            continue;
        const std::string_view status = dat::status_name(entry.status);
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
            statuses.push_back(status);
    }
    return statuses;
}

}  // namespace

// Called once for each image, with the same findings throughout. One image may match entries of
// several games and DATs, and each of those games gets its mark. An undecided verdict adds
// nothing.
void note_matches(game_findings& findings, const image_verdict& verdict)
{
    if (!verdict.decided)
        return;
    for (const dat::match& found : verdict.verdict.matches) {
        const auto key = std::make_pair(found.dat, found.entry->game);
        // The value offered is the index a new game is about to take: with three games noted, a
        // new key gets 3 and the push_back below fills games[3]. For a known key the old index
        // stays. Indexes remain valid as games grows, where pointers would not.
        auto [place, added] = findings.place.try_emplace(key, findings.games.size());
        if (added) {
            const dat::game& game = found.dat->games[found.entry->game];
            findings.games.push_back({found.dat, found.entry->game, game.first_rom,
                                      std::vector<bool>(game.rom_count, false)});
        }
        // Taken only after the push_back, which may move the games to new memory.
        game_finding& game = findings.games[place->second];
        // The pages of roms never move: the entry is found by its address.
        for (std::size_t k = 0; k < game.found.size(); ++k) {
            // Setting a mark twice changes nothing, so two images of the same file count it once.
            if (&entry_of(game, k) == found.entry)
                game.found[k] = true;
        }
    }
}

// The number of files a game needs to be complete, which leaves out its nodump entries.
std::size_t game_files(const game_finding& game)
{
    std::size_t files = 0;
    for (std::size_t k = 0; k < game.found.size(); ++k)
        files += counts_for_game(entry_of(game, k)) ? 1U : 0U;
    return files;
}

// Marks are counted without a look at the status, so the comparison with game_files holds only as
// long as no nodump entry is ever marked.
std::size_t game_files_found(const game_finding& game)
{
    return static_cast<std::size_t>(std::count(game.found.begin(), game.found.end(), true));
}

// Statuses are told only for a complete game, and missing files only for an incomplete one.
std::string game_line(const game_finding& game)
{
    // Enough names to rename or fetch them by; a set of hundreds is counted.
    constexpr std::size_t named = 10;
    const std::size_t files = game_files(game);
    const std::size_t found = game_files_found(game);
    std::string line = "game \"" + cli::shown_name(name_of(game)) + "\" in " +
                       cli::shown_name(dat_name(*game.dat)) + ": ";
    if (found == files) {
        line += files == 1 ? std::string("complete, its one file matches")
                           : "complete, all " + std::to_string(files) + " files match";
        const std::vector<std::string_view> statuses = game_statuses(game);
        for (const std::string_view& status : statuses) {
            // The first status opens the bracket and later ones follow a comma: two give "
            // (status: a, b)". The bracket is closed below under the same condition, that there
            // was a status at all.
            line += &status == &statuses.front() ? " (status: " : ", ";
            line += cli::shown_name(status);
        }
        if (!statuses.empty())
            line += ')';
        return line;
    }
    line += std::to_string(found) + " of " + std::to_string(files) + " files match; not found: ";
    std::size_t listed = 0;
    for (std::size_t k = 0; k < game.found.size(); ++k) {
        if (game.found[k] || !counts_for_game(entry_of(game, k)))
            continue;
        // Tested only when another missing file turns up, so exactly ten are listed with no tail.
        // With 25 files and 3 found, ten names are followed by 25 - 3 - 10 = 12 more.
        if (listed == named) {
            line += ", and " + std::to_string(files - found - named) + " more";
            break;
        }
        line += listed == 0 ? "\"" : ", \"";
        line += cli::shown_name(entry_name(game, k)) + '"';
        ++listed;
    }
    return line;
}

// Unlike game_line, this gives the statuses whether or not the game is complete, and names the
// missing files without a limit.
std::string game_json(const game_finding& game)
{
    const std::size_t files = game_files(game);
    const std::size_t found = game_files_found(game);
    std::string text = "{\"game\":" + json_string(name_of(game));
    text += ",\"dat\":" + json_string(game.dat->path);
    text += ",\"dat_name\":" + json_string(game.dat->name);
    text += ",\"files\":" + std::to_string(files);
    text += ",\"found\":" + std::to_string(found);
    text += std::string(",\"complete\":") + (found == files ? "true" : "false");
    text += ",\"statuses\":[";
    for (const std::string_view status : game_statuses(game)) {
        // The text ends in the list's own opening bracket only before the first status, so no flag
        // is needed.
        if (text.back() != '[')
            text += ',';
        text += json_string(status);
    }
    text += "],\"not_found\":[";
    // A flag, not k == 0, since the first entries may be found ones or nodumps that are skipped.
    bool first = true;
    for (std::size_t k = 0; k < game.found.size(); ++k) {
        if (game.found[k] || !counts_for_game(entry_of(game, k)))
            continue;
        if (!first)
            text += ',';
        text += json_string(entry_name(game, k));
        first = false;
    }
    return text + "]}";
}

}  // namespace checker
