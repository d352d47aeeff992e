/*
 * Sorts the words of a command line into options and operands by a table of known options, reads
 * the values of some of them, and prints the help text and usage errors. read_command_line comes
 * first: it hands dashed words to read_long or read_short, which append an id and a value pointer
 * to the command_line, and keeps other words as operands. The other readers work on what it
 * gathered. Values point into argv, so argv must outlive them. A reader that refuses its input
 * reports it through report_bad_usage before it returns, so the caller has no message to add.
 */
#include "cli/options.h"

#include "cli/shown_name.h"
#include "engine/image_digests.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

namespace {

// Where the help of each option begins, after its names.
constexpr std::size_t help_column = 21;

// The option whose long name is word, alone; failing that, each whose name
// starts with it, in the table's order.
std::vector<const option*> find_long(std::span<const option> known, std::string_view word)
{
    std::vector<const option*> found;
    for (const option& option : known) {
        const std::string_view name = option.name;
        // An exact match drops the longer names already found, so an option whose name begins
        // another's can still be given.
        if (name == word)
            return {&option};
        if (name.starts_with(word))
            found.push_back(&option);
    }
    return found;
}

// A long option that names no one option: none, or several, which are
// listed as GNU getopt lists them.
void report_long_not_found(const char* program, std::string_view name,
                           const std::vector<const option*>& found)
{
    if (found.empty()) {
        // The string shown_name returns lives until the end of this statement, so its c_str()
        // holds for the call.
        report_bad_usage(program, "unrecognized option '--%s'", shown_name(name).c_str());
        return;
    }
    // Each entry brings its own leading space, which is why the format below has none after the
    // colon.
    std::string possibilities;
    for (const option* each : found) {
        possibilities += " '--";
        possibilities += each->name;
        possibilities += '\'';
    }
    report_bad_usage(program, "option '--%s' is ambiguous; possibilities:%s",
                     shown_name(name).c_str(), possibilities.c_str());
}

const option* find_short(std::span<const option> known, char letter)
{
    for (const option& option : known) {
        // A letter of 0 marks an option with only a long name, and must never match.
        if (option.letter != 0 && option.letter == letter)
            return &option;
    }
    return nullptr;
}

// "--name[=value]" at argv[at]; at moves past a value in the next word.
bool read_long(int argc, char** argv, int& at, std::span<const option> known, const char* program,
               command_line& line)
{
    // The first '=' ends the name, so a value may hold more of them: "--name=a=b" gives "a=b".
    const char* word = argv[at];
    const char* equals = std::strchr(word, '=');
    // The caller has seen both dashes, so an '=' lies at index 2 or later and the length can't
    // wrap: in "--jobs=4" it is at 6, which leaves 4. "--=x" gives an empty name, which every name
    // in the table starts with.
    const std::string_view name(word + 2, equals != nullptr
                                              ? static_cast<std::size_t>(equals - word - 2)
                                              : std::strlen(word + 2));
    const std::vector<const option*> found = find_long(known, name);
    if (found.size() != 1) {
        report_long_not_found(program, name, found);
        return false;
    }
    const option* option = found.front();
    if (option->value_name == nullptr) {
        if (equals != nullptr) {
            report_bad_usage(program, "option '--%s' doesn't allow an argument", option->name);
            return false;
        }
        line.options.push_back({option->id, nullptr});
        return true;
    }
    // An optional value is taken only after '='; in "--name word" the word stays an operand. A
    // null value means that none was given, while "--name=" gives an empty string, and
    // read_digest_list treats the two differently.
    if (equals != nullptr || option->value_optional) {
        line.options.push_back({option->id, equals != nullptr ? equals + 1 : nullptr});
        return true;
    }
    if (at + 1 >= argc) {
        report_bad_usage(program, "option '--%s' requires an argument", option->name);
        return false;
    }
    // The next word is the value whatever it looks like, even "--" or one with a dash. Moving at,
    // the caller's own index, keeps it from being read again as an option or operand.
    line.options.push_back({option->id, argv[++at]});
    return true;
}

// "-abc" at argv[at]: letters, the last of which may take a value.
bool read_short(int argc, char** argv, int& at, std::span<const option> known, const char* program,
                command_line& line)
{
    const char* word = argv[at];
    for (const char* letter = word + 1; *letter != '\0'; ++letter) {
        const option* option = find_short(known, *letter);
        if (option == nullptr) {
            // Letters are single bytes, so of a UTF-8 character only the first byte is reported,
            // which shown_name escapes.
            report_bad_usage(program, "unrecognized option '-%s'",
                             shown_name(std::string_view(letter, 1)).c_str());
            return false;
        }
        if (option->value_name == nullptr) {
            line.options.push_back({option->id, nullptr});
            continue;
        }
        // What follows a letter that takes a value is that value, not more letters: with such a j,
        // "-j4" gives "4", and "-j=4" gives "=4", since '=' means nothing here.
        if (letter[1] != '\0' || option->value_optional) {
            line.options.push_back({option->id, letter[1] != '\0' ? letter + 1 : nullptr});
            return true;
        }
        if (at + 1 >= argc) {
            report_bad_usage(program, "option '-%c' requires an argument", *letter);
            return false;
        }
        line.options.push_back({option->id, argv[++at]});
        return true;
    }
    return true;
}

}  // namespace

// line is only appended to, and on failure keeps what was read before the refused word.
bool read_command_line(int argc, char** argv, std::span<const option> known, const char* program,
                       command_line& line)
{
    bool options_ended = false;
    for (int at = 1; at < argc; ++at) {
        const char* word = argv[at];
        // An empty word is an operand too, as its first character is the terminator and not a
        // dash.
        if (options_ended || word[0] != '-' || word[1] == '\0') {
            line.operands.push_back(word);  // "-" alone is an operand
        } else if (std::strcmp(word, "--") == 0) {
            // This first "--" is dropped; a later one falls to the branch above and is an operand.
            options_ended = true;
        } else if (word[1] == '-') {
            if (!read_long(argc, argv, at, known, program, line))
                return false;
        } else if (!read_short(argc, argv, at, known, program, line)) {
            return false;
        }
    }
    return true;
}

// An id not handled here gives run as well, so the result doesn't tell a caller whether the option
// was a common one. Of several progress options, the last wins.
line_action read_common_option(const given_option& given, const char* program,
                               common_settings& settings)
{
    switch (given.id) {
    case option_help:
        return line_action::show_help;
    case option_version:
        return line_action::show_version;
    case option_jobs:
        // The value must not be null, since read_job_count measures it: the table has to give this
        // option a required value.
        return read_job_count(given.value, program, settings.jobs) ? line_action::run
                                                                   : line_action::bad_usage;
    case option_progress:
        settings.progress = progress_mode::on;
        return line_action::run;
    case option_no_progress:
        settings.progress = progress_mode::off;
        return line_action::run;
    case option_debug:
        settings.debug = true;
        return line_action::run;
    default:
        return line_action::run;
    }
}

// An operand that isn't given leaves its pointer as it was, so the caller sets both beforehand.
bool read_file_operands(const command_line& line, const char* program, const char*& hash_table,
                        const char*& image)
{
    if (line.operands.size() > 2) {
        report_bad_usage(program, "extra operand '%s'", shown_name(line.operands[2]).c_str());
        return false;
    }
    if (!line.operands.empty())
        hash_table = line.operands[0];
    if (line.operands.size() == 2)
        image = line.operands[1];
    return true;
}

bool read_job_count(const char* value, const char* program, unsigned& jobs)
{
    unsigned count = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, count);
    // from_chars skips no spaces and takes no sign or "0x" for an unsigned, so " 4", "+4" and "-1"
    // fail at once, "4x" stops short of end, and a number too large for unsigned sets error. jobs
    // changes only on success.
    if (error != std::errc{} || stop != end || stop == value || count < 1 || count > max_jobs) {
        report_bad_usage(program, "invalid number of jobs '%s': give a number from 1 to %u",
                         shown_name(value).c_str(), max_jobs);
        return false;
    }
    jobs = count;
    return true;
}

namespace {

constexpr unsigned default_digests = engine::image_crc32 | engine::image_md5 | engine::image_sha1;

// The names with a hyphen that SHA-1 and SHA-256 are written with, taken too.
struct digest_spelling {
    unsigned bit;
    std::string_view name;
};
// These are accepted but not listed in messages, as digest_names reads only the engine's table.
constexpr digest_spelling hyphenated_digests[] = {
    {engine::image_sha1, "sha-1"},
    {engine::image_sha256, "sha-256"},
};

// ASCII letters alone: a name is never read in the locale's case rules.
bool same_ignoring_case(std::string_view given, std::string_view name)
{
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::ranges::equal(given, name, {}, lower, lower);
}

// The bit of the digest that name names, in any case; 0 for none.
unsigned find_digest(std::string_view name)
{
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds) {
        if (same_ignoring_case(name, kind.name))
            return kind.bit;
    }
    for (const digest_spelling& spelling : hyphenated_digests) {
        if (same_ignoring_case(name, spelling.name))
            return spelling.bit;
    }
    return 0;
}

// The names of the digests in bits, in the table's order, joined as
// "crc32, md5, sha1 or sha256" (or_last) or as "crc32,md5,sha1".
std::string digest_names(unsigned bits, bool or_last)
{
    std::vector<std::string_view> names;
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds) {
        if ((bits & kind.bit) != 0)
            names.emplace_back(kind.name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With or_last, three names get ", " before the second and " or " before the third; two
        // get just " or ".
        if (i > 0)
            text += !or_last ? "," : i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// digests is written only once the whole list has been read, so a refused list leaves it
// unchanged.
bool read_digest_list(const char* value, const char* program, unsigned& digests)
{
    if (value == nullptr) {
        digests = default_digests;
        return true;
    }
    const std::string valid = digest_names(engine::all_image_digests, true);
    if (*value == '\0') {
        report_bad_usage(program,
                         "no digest named after --digests=: give %s, comma-separated, or "
                         "--digests alone for %s",
                         valid.c_str(), digest_names(default_digests, false).c_str());
        return false;
    }
    unsigned asked = 0;
    std::string_view rest = value;
    while (true) {
        // Without a comma this is npos, and substr then takes all that is left. "md5," leaves an
        // empty rest for the next turn, which is refused like the gap in "md5,,sha1".
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (name.empty()) {
            report_bad_usage(program, "empty digest name in --digests=%s: give %s, comma-separated",
                             shown_name(value).c_str(), valid.c_str());
            return false;
        }
        const unsigned bit = find_digest(name);
        if (bit == 0) {
            report_bad_usage(program, "invalid digest '%s' in --digests: give %s, comma-separated",
                             shown_name(name).c_str(), valid.c_str());
            return false;
        }
        // A digest named twice, as in "md5,MD5", sets the same bit again and does no harm.
        asked |= bit;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    digests = asked;
    return true;
}

std::string help_of(const option& each)
{
    if (each.help != nullptr)
        return each.help;
    // The text for digests is built from the same tables that read_digest_list uses, so the help
    // can't fall out of step with what is accepted. It is used only while the table's own help is
    // null.
    if (each.id != option_digests)
        return {};
    return "also print the whole image's digests, from the same\npass: LIST of " +
           digest_names(engine::all_image_digests, true) + ", comma-separated\n(default " +
           digest_names(default_digests, false) + ")";
}

void print_options(std::span<const option> known)
{
    for (const option& each : known) {
        // Both beginnings are 8 characters wide, so long names line up with or without a letter.
        std::string names =
            each.letter != 0 ? std::string("  -") + each.letter + ", --" : "      --";
        names += each.name;
        if (each.value_name != nullptr) {
            names += each.value_optional ? "[=" : " ";
            names += each.value_name;
            if (each.value_optional)
                names += ']';
        }
        // "  -h, --help" is 12 characters and gets 9 spaces to reach column 21. Names over 19 get
        // 2 spaces and push their first help line right; the test also keeps the unsigned
        // subtraction from wrapping.
        names.append(names.size() + 2 <= help_column ? help_column - names.size() : 2, ' ');
        // help is a view into this string, which must therefore stay alive through the loop.
        const std::string text = help_of(each);
        std::string_view help = text;
        // The break comes after the printing, so an option with no help still gets its line of
        // names.
        while (true) {
            const auto line_end = help.find('\n');
            std::fputs(names.c_str(), stdout);
            std::fwrite(help.data(), 1, std::min(line_end, help.size()), stdout);
            std::fputc('\n', stdout);
            if (line_end == std::string_view::npos)
                break;
            help.remove_prefix(line_end + 1);
            names.assign(help_column, ' ');
        }
    }
}

// The format must match its arguments as for printf and needs no newline at its end. Text from the
// user is passed through shown_name by the callers, as nothing is escaped here.
void report_bad_usage(const char* program, const char* format, ...)
{
    std::fprintf(stderr, "%s: ", program);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

}  // namespace cli
