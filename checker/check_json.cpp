/*
 * Turns what a check found into JSON text, built by appending to a std::string, with one complete
 * object for each line. The json_ functions for objects return a whole object; the helpers before
 * them append fragments, so the order of the calls is the order of the keys. Names and reasons
 * pass through json_string, which makes valid JSON of whatever bytes they hold. json_answers ties
 * these functions to the callbacks of answer_sink, which hand each finished object to write_line.
 */
#include "check_json.h"

#include "check_dat.h"
#include "cli/digest_lines.h"
#include "cli/shown_name.h"
#include "platform/errors.h"
#include "util/util.h"

#include <algorithm>
#include <cstdio>

namespace checker {

namespace {

// Appends the key and a bare number with no comma on either side: the caller places the
// separators. add_size, add_digests and add_whole_image differ, bringing a leading comma of their
// own.
void add_number(std::string& text, const char* key, std::uint64_t value)
{
    text += json_string(key) + ':' + std::to_string(value);
}

// The problem as a key: "digest_differs".
std::string problem_key(record_problem problem)
{
    std::string key = problem_name(problem);
    // The keys under "failures" follow the wording of problem_name: "not a hash record" gives
    // "not_a_hash_record", so rewording a problem there renames its key here.
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

// A null image becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string image_of(const failure_list& list)
{
    return list.image != nullptr ? list.image : "";
}

// The whole image's digests by name, each null where unknown, and why.
void add_digests(std::string& text, const engine::image_digests* digests, std::string_view image)
{
    text += ",\"digests\":{";
    bool first = true;
    // With no digests at all the loop does not run, leaving an empty object, and "digests_unknown"
    // below is then null too.
    for (std::size_t kind = 0; digests != nullptr && kind < engine::image_digest_count; ++kind) {
        if ((digests->asked & engine::image_digest_kinds[kind].bit) == 0)
            continue;
        // The first kind asked for need not be kind 0, so a flag, not the index, decides where the
        // comma goes.
        text += first ? "" : ",";
        first = false;
        text += json_string(engine::image_digest_kinds[kind].name) + ':' +
                (engine::digests_known(*digests) ? json_string(cli::digest_hex(*digests, kind))
                                                 : std::string("null"));
    }
    text += "},\"digests_unknown\":";
    text += digests != nullptr && !engine::digests_known(*digests)
                ? json_string(cli::digests_unknown_reason(*digests, image))
                : std::string("null");
}

// The whole image's part, the same with a hash table and without: its
// digests and the DATs' verdict.
void add_whole_image(std::string& text, const image_answer& answer)
{
    add_digests(text, answer.digests, answer.image != nullptr ? answer.image : "");
    text += ",\"dat\":" +
            (answer.verdict != nullptr ? verdict_json(*answer.verdict) : std::string("null"));
}

// A negative size stands for an unknown one and is written as null; an empty image still gives 0.
void add_size(std::string& text, std::int64_t size)
{
    text += ",\"image_size\":";
    text += size < 0 ? std::string("null") : std::to_string(size);
}

// Appends the two members without braces, so that json_failure can use it both for the record's
// own entry and inside "expected".
void add_entry(std::string& text, const engine::block_entry& entry)
{
    add_number(text, "offset", engine::block_offset(entry));
    text += ',';
    add_number(text, "length", engine::block_length(entry));
}

}  // namespace

std::string json_string(std::string_view text)
{
    std::string quoted = "\"";
    // Steps by whole UTF-8 sequences, not bytes. The comparisons with single characters below see
    // only the first byte, which in a longer sequence is 0x80 or above and so matches none of
    // them.
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = util::utf8_sequence_length(text, at);
        if (length == 0) {
            quoted += "\\ufffd";
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(byte);
        } else if (byte == '\b') {
            quoted += "\\b";
        } else if (byte == '\f') {
            quoted += "\\f";
        } else if (byte == '\n') {
            quoted += "\\n";
        } else if (byte == '\r') {
            quoted += "\\r";
        } else if (byte == '\t') {
            quoted += "\\t";
        } else if (cli::is_control_character(text, at, length)) {
            // DEL, the C1 controls and U+2028/U+2029 as well: JSON allows
            // them raw, but a terminal or a script's line reader does not.
            char escape[8];
            // Four hex digits suffice for the characters named above, U+2029 being the highest;
            // one past U+FFFF would need a surrogate pair. The escape takes six characters and the
            // ending NUL, 7 of the 8 bytes.
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned>(util::utf8_code_point(text, at, length)));
            quoted += escape;
        } else {
            quoted.append(text.substr(at, length));
        }
        at += length;
    }
    return quoted + '"';
}

const char* problem_name(record_problem problem)
{
    // There is no default case, so a compiler that warns of unhandled enumerators can point out a
    // new problem that has no name yet.
    switch (problem) {
    case record_problem::none:
        break;
    case record_problem::not_a_hash_record:
        return "not a hash record";
    case record_problem::entry_differs:
        return "entry differs";
    case record_problem::past_end:
        return "past end";
    case record_problem::unreadable:
        return "unreadable";
    case record_problem::digest_differs:
        return "digest differs";
    case record_problem::partial_record:
        return "partial record";
    }
    return "none";
}

std::string json_failure(const failure_run& failure, std::string_view image)
{
    std::string text = "{\"image\":" + json_string(image) + ',';
    add_number(text, "record", failure.first);
    text += ',';
    add_entry(text, failure.entry);
    text += R"(,"problem":)" + json_string(problem_name(failure.problem));
    // "reason" and "expected" are present only for the problem they explain, so a reader has to
    // treat both keys as optional.
    if (failure.problem == record_problem::unreadable)
        text += R"(,"reason":)" + json_string(platform::system_error_text(failure.error));
    if (failure.problem == record_problem::entry_differs) {
        text += R"(,"expected":{)";
        add_entry(text, failure.expected);
        text += '}';
    }
    return text + '}';
}

std::string json_partial_record(std::uint64_t index, std::uint64_t bytes, std::string_view image)
{
    std::string text = "{\"image\":" + json_string(image) + ',';
    add_number(text, "record", index);
    // For index 12 with 7 bytes this gives
    // "record":12,"offset":null,"length":null,"problem":"partial record","bytes":7.
    text += R"(,"offset":null,"length":null,"problem":)" +
            json_string(problem_name(record_problem::partial_record)) + ',';
    add_number(text, "bytes", bytes);
    return text + '}';
}

std::string json_summary(const check_summary& summary)
{
    const auto name_or_null = [](const char* name) {
        return name == nullptr ? std::string("null") : json_string(name);
    };
    std::string text = "{\"image\":" + json_string(summary.whole.image);
    text += ",\"hash_table\":" + json_string(summary.hash_table);
    text += ",\"block_table\":" + name_or_null(summary.block_table) + ',';
    add_number(text, "records", summary.records);
    text += ',';
    add_number(text, "checked", summary.checked);
    text += ',';
    add_number(text, "failed", summary.failed);
    text += ",\"failures\":{";
    // Every kind, in a fixed order, each with its count.
    static constexpr record_problem kinds[] = {
        record_problem::digest_differs, record_problem::not_a_hash_record,
        record_problem::entry_differs,  record_problem::past_end,
        record_problem::unreadable,     record_problem::partial_record,
    };
    // A kind with a count of 0 is written too, so the set of keys stays the same. A new problem
    // has to be added to the list by hand; its enumerator's value is also its index in counts.
    for (const record_problem kind : kinds) {
        if (kind != kinds[0])
            text += ',';
        add_number(text, problem_key(kind).c_str(), summary.counts[static_cast<std::size_t>(kind)]);
    }
    text += "},\"block_table_records\":";
    // Negative means that there is no count to give, which differs from a count of 0.
    text += summary.block_table_records < 0 ? std::string("null")
                                            : std::to_string(summary.block_table_records);
    add_size(text, summary.whole.size);
    text += ',';
    add_number(text, "bytes_beyond_blocks", summary.bytes_beyond_blocks);
    text += ',';
    add_number(text, "bytes_in_no_block", summary.bytes_in_no_block);
    text += std::string(",\"all_match\":") + (summary.all_match ? "true" : "false");
    add_whole_image(text, summary.whole);
    return text + '}';
}

std::string json_image_summary(const image_answer& answer)
{
    std::string text = "{\"image\":" + json_string(answer.image);
    add_size(text, answer.size);
    add_whole_image(text, answer);
    return text + '}';
}

std::string json_trouble(std::string_view image, std::string_view error)
{
    return "{\"image\":" + json_string(image) + ",\"error\":" + json_string(error) + '}';
}

// The functions are matched to the members of answer_sink by position, so their order here must
// follow the order there.
const answer_sink json_answers = {
    [](failure_list& list, const failure_run& failure) {
        write_line(list, json_failure(failure, image_of(list)));
    },
    [](failure_list&) {},  // every object is written at once
    [](failure_list& list, std::uint64_t index, std::uint64_t bytes) {
        // A count of 0 bytes means that no partial record is left over, and no line is written.
        if (bytes > 0)
            write_line(list, json_partial_record(index, bytes, image_of(list)));
    },
    [](const failure_list& list, const check_summary& summary) {
        write_line(list, json_summary(summary));
    },
    [](const line_output& output, const image_answer& answer) {
        write_line(output, json_image_summary(answer));
    },
    [](const line_output& output, const game_finding& game) {
        write_line(output, game_json(game));
    },
    [](const line_output& output, const char* image, const std::string& problem) {
        write_line(output, json_trouble(image, problem));
    },
};

}  // namespace checker
