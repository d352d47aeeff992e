// Writes the bash and zsh completions of both programs from the option
// tables that their command lines are read with, so that a completion
// offers every option a program takes and no other. The build runs it on
// the build machine; it is not installed.
//   generate_completions FOLDER
// writes FOLDER/bash/PROGRAM and FOLDER/zsh/_PROGRAM for each program.
#include "build_options.h"
#include "check_options.h"
#include "cli/options.h"
#include "engine/image_digests.h"

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace {

struct program_options {
    const char* name;
    const cli::help_text* help;
};

constexpr program_options programs[] = {
    {"quorvel", &builder::build_help},
    {"quorvel-check", &checker::check_help},
};

// How an option's value completes: a file name, the digests' names, or a
// number, where there is nothing to offer.
enum class value_kind { none, file, number, digests };

// Told by the name that --help gives the value, but for --digests' list.
// A value name it does not know stops the build, so that a new option's
// value gets a deliberate completion instead of a guessed one.
bool find_value_kind(const cli::option& option, value_kind& kind)
{
    kind = value_kind::none;
    if (option.value_name == nullptr)
        return true;
    if (option.id == cli::option_digests) {
        kind = value_kind::digests;
        return true;
    }
    const std::string_view name = option.value_name;
    if (name == "FILE" || name == "MAP") {
        kind = value_kind::file;
        return true;
    }
    if (name == "N") {
        kind = value_kind::number;
        return true;
    }
    std::fprintf(stderr,
                 "generate_completions: no completion for --%s's value %s: say in "
                 "find_value_kind how it completes\n",
                 option.name, option.value_name);
    return false;
}

// Pieces joined by appending: GCC 12 sees overlaps that aren't there in
// chains of operator+ on temporaries.
void append(std::string& text, std::initializer_list<std::string_view> pieces)
{
    for (const std::string_view piece : pieces)
        text += piece;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The bash completion: plain bash, with or without the bash-completion
// package. The shell's word breaks cut "--table=FILE" at "=", so the words
// are joined again first, as the program reads them; a long option may be
// shortened as far as it stays unambiguous, as the program allows.
constexpr std::string_view bash_template = R"(# bash completion for @PROGRAM@ -*- shell-script -*-
# Written from @PROGRAM@'s own table of options when it was built.

# Sets @FN@_kind to what the option $1 (--name whole, or -x) takes as its
# value: file, number, digests (a comma-separated list of their names), or
# nothing; and @FN@_optional to 1 where the value may be left out, and is
# then given only in the option's own word.
@FN@_value_kind()
{
    @FN@_optional=
    case $1 in
@VALUE_CASES@    *) @FN@_kind= ;;
    esac
}

# Sets @FN@_long to the long option whose name is $1 or, failing that,
# the one name that starts with it.
@FN@_resolve()
{
    local name found= count=0
    @FN@_long=
    for name in @LONG_NAMES@; do
        if [[ $name == "$1" ]]; then
            @FN@_long=$name
            return
        fi
        if [[ $name == "$1"* ]]; then
            found=$name
            count=$((count + 1))
        fi
    done
    if ((count == 1)); then
        @FN@_long=$found
    fi
}

# Sets @FN@_kind to what the word after the option word $1 is: a file, a
# number, or nothing where $1 takes no value there. In a word of letters
# the first that takes a value takes the rest of the word; @FN@_rest is
# set to that rest.
@FN@_expects()
{
    local word=$1 i
    @FN@_kind=
    @FN@_rest=
    if [[ $word == --* ]]; then
        [[ $word == *=* ]] && return
        @FN@_resolve "${word#--}"
        [[ -n $@FN@_long ]] && @FN@_value_kind "--$@FN@_long"
        [[ -n $@FN@_optional ]] && @FN@_kind=
        return
    fi
    for ((i = 1; i < ${#word}; i++)); do
        @FN@_value_kind "-${word:i:1}"
        if [[ -n $@FN@_kind ]]; then
            @FN@_rest=${word:i+1}
            [[ -z $@FN@_rest && -n $@FN@_optional ]] && @FN@_kind=
            return
        fi
    done
}

# COMPREPLY for a value of kind $1 that starts with $2, each reply after
# the prefix $3: files, or of a list of digests the names not yet in it
# (in any case, as the program reads them) after its last comma. A number
# has nothing to offer.
@FN@_complete_value()
{
    local file name
    COMPREPLY=()
    if [[ $1 == digests ]]; then
        local given=${2%"${2##*,}"} start=${2##*,}
        for name in @DIGEST_NAMES@; do
            if [[ ,${given,,} != *,$name,* && $name == "${start,,}"* ]]; then
                COMPREPLY+=("$3$given$name")
            fi
        done
        return 0
    fi
    [[ $1 == file ]] || return 0
    compopt -o filenames 2>/dev/null
    while IFS= read -r file; do
        COMPREPLY+=("$3$file")
    done < <(compgen -f -- "$2")
}

@FN@()
{
    local words=() word i n
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        n=${#words[@]}
        if ((n > 1)) && [[ ${words[n - 1]} == --* ]] &&
            { [[ $word == = && ${words[n - 1]} != *=* ]] ||
                [[ ${COMP_WORDS[i - 1]} == = && ${words[n - 1]} == *= ]]; }; then
            words[n - 1]+=$word
        else
            words+=("$word")
        fi
    done
    n=${#words[@]}
    local cur=${words[n - 1]} kind= ended=
    for ((i = 1; i < n - 1; i++)); do
        word=${words[i]}
        if [[ -n $kind ]]; then
            kind=
        elif [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -?* ]]; then
            @FN@_expects "$word"
            [[ -z $@FN@_rest ]] && kind=$@FN@_kind
        fi
    done

    if [[ -n $kind ]]; then
        @FN@_complete_value "$kind" "$cur" ""
    elif [[ -n $ended || $cur != -* ]]; then
        @FN@_complete_value file "$cur" ""
    elif [[ $cur == --*=* ]]; then
        word=${cur%%=*}
        @FN@_resolve "${word#--}"
        @FN@_kind=
        [[ -n $@FN@_long ]] && @FN@_value_kind "--$@FN@_long"
        local prefix=
        [[ ${COMP_WORDS[COMP_CWORD]} == --*=* ]] && prefix=${cur%%=*}=
        @FN@_complete_value "${@FN@_kind:-number}" "${cur#*=}" "$prefix"
    elif [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "@LONG_WORDS@" -- "$cur")
    elif [[ $cur == - ]]; then
        COMPREPLY=(@ALL_WORDS@)
    else
        @FN@_expects "$cur"
        COMPREPLY=()
        if [[ -n $@FN@_rest ]]; then
            @FN@_complete_value "$@FN@_kind" "$@FN@_rest" "${cur%"$@FN@_rest"}"
        fi
    fi
}
complete -F @FN@ @PROGRAM@
)";

// By value_kind, as the bash completion names them.
constexpr const char* kind_names[] = {"", "file", "number", "digests"};

// The digests' names, as --digests takes them, between separators.
std::string digest_names(std::string_view separator)
{
    std::string names;
    for (const engine::image_digest_kind& kind : engine::image_digest_kinds)
        append(names, {names.empty() ? "" : separator, kind.name});
    return names;
}

std::string bash_completion(const program_options& program)
{
    std::string value_cases;
    std::string long_names;
    std::string long_words;
    std::string short_words;
    for (const cli::option& option : program.help->options) {
        value_kind kind = value_kind::none;
        if (!find_value_kind(option, kind))
            return {};
        const std::string_view letter(&option.letter, option.letter != 0 ? 1 : 0);
        if (kind != value_kind::none) {
            append(value_cases, {"    --", option.name, letter.empty() ? "" : " | -", letter,
                                 ") @FN@_kind=", kind_names[static_cast<int>(kind)],
                                 option.value_optional ? "; @FN@_optional=1 ;;\n" : " ;;\n"});
        }
        const std::string_view separator = long_names.empty() ? "" : " ";
        append(long_names, {separator, option.name});
        append(long_words, {separator, "--", option.name});
        if (!letter.empty())
            append(short_words, {"-", letter, " "});
    }
    std::string text(bash_template);
    replace_all(text, "@VALUE_CASES@", value_cases);
    replace_all(text, "@LONG_NAMES@", long_names);
    replace_all(text, "@LONG_WORDS@", long_words);
    replace_all(text, "@ALL_WORDS@", short_words + long_words);
    replace_all(text, "@DIGEST_NAMES@", digest_names(" "));
    std::string function = "_";
    function += program.name;
    replace_all(function, "-", "_");
    replace_all(text, "@FN@", function);
    replace_all(text, "@PROGRAM@", program.name);
    return text;
}

// An option's help as one line inside a single-quoted word of zsh, and
// inside _arguments' brackets there.
std::string zsh_description(const char* help)
{
    std::string text;
    for (const char* at = help; *at != '\0'; ++at) {
        switch (*at) {
        case '\n':
            text += ' ';
            break;
        case '\'':
            text += R"('\'')";
            break;
        case '[':
        case ']':
        case '\\':
            text += '\\';
            text += *at;
            break;
        default:
            text += *at;
            break;
        }
    }
    return text;
}

// What _arguments completes a value of kind with: files, the digests' names
// as a comma-separated list (each once), or nothing but the value's name.
std::string zsh_action(value_kind kind)
{
    switch (kind) {
    case value_kind::file:
        return "_files";
    case value_kind::digests:
        return "_values -s , digest " + digest_names(" ");
    default:
        return " ";
    }
}

// The zsh completion: one _arguments call, "-s" for letters in one word,
// "-S" for "--" ending the options; the operands' names come from the usage
// line.
std::string zsh_completion(const program_options& program)
{
    std::string text;
    append(text, {"#compdef ", program.name, "\n# zsh completion for ", program.name,
                  ", written from its own table of options when it was built.\n\n",
                  "_arguments -s -S \\\n"});
    for (const cli::option& option : program.help->options) {
        value_kind kind = value_kind::none;
        if (!find_value_kind(option, kind))
            return {};
        const bool takes_value = kind != value_kind::none;
        const bool optional = takes_value && option.value_optional;
        const std::string_view letter(&option.letter, option.letter != 0 ? 1 : 0);
        // "'(-t --table)'{-t+,--table=}'[...]:FILE:_files'": either spelling,
        // the value in the same word or the next; "'(--json)--json[...]'"; a
        // value that may be left out only in the same word,
        // "'(--digests)--digests=-[...]::LIST:_values ...'".
        const std::string_view short_taker = optional ? "-" : takes_value ? "+" : "";
        const std::string_view long_taker = optional ? "=-" : takes_value ? "=" : "";
        if (!letter.empty()) {
            append(text, {"  '(-", letter, " --", option.name, ")'{-", letter, short_taker, ",--",
                          option.name, long_taker, "}'"});
        } else {
            append(text, {"  '(--", option.name, ")--", option.name, long_taker});
        }
        append(text, {"[", zsh_description(cli::help_of(option).c_str()), "]"});
        if (takes_value) {
            append(text, {optional ? "::" : ":", option.value_name, ":", zsh_action(kind)});
        }
        text += "' \\\n";
    }
    // "[HASH_TABLE [IMAGE]]": each name in capitals is a file operand.
    int position = 0;
    const std::string_view operands = program.help->operands;
    for (std::size_t at = 0; at < operands.size();) {
        const std::size_t start = operands.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = operands.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", start);
        const std::string_view name = operands.substr(start, end - start);
        append(text, {"  '", std::to_string(++position), ":", name, ":_files' \\\n"});
        at = end;
    }
    text.erase(text.size() - 3);  // the last " \\\n"
    text += "\n";
    return text;
}

// Written under a temporary name first, so that a failed run leaves no
// file that the build would take as up to date.
bool write_file(const std::filesystem::path& path, const std::string& text)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    const std::string temporary = path.string() + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    bool written = false;
    if (file != nullptr) {
        written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        written = std::fclose(file) == 0 && written;
        if (written)
            std::filesystem::rename(temporary, path, error);
        if (!written || error)
            (void)std::remove(temporary.c_str());
    }
    if (!written || error) {
        std::fprintf(stderr, "generate_completions: could not write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("Usage: generate_completions FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    for (const program_options& program : programs) {
        const std::string bash = bash_completion(program);
        const std::string zsh = zsh_completion(program);
        if (bash.empty() || zsh.empty() || !write_file(folder / "bash" / program.name, bash) ||
            !write_file(folder / "zsh" / (std::string("_") + program.name), zsh))
            return 1;
    }
    return 0;
}
