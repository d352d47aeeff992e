/*
 * Turns the start tags, end tags and text of an XML document, taken in document order, into calls
 * that fill the model. A stack holds one context for each open element, and an element counts only
 * by its name and its parent's context, so unknown ones are passed over with their contents, save
 * that a stray <rom> is refused. The first element must be a known root before anything is added.
 * Failures go into the builder, and false tells the caller to stop.
 */
#include "xml_dat.h"

#include <algorithm>
#include <string>

namespace dat {

namespace {

// An element's name in a failure: enough of it to recognise.
std::string tag(std::string_view name)
{
    // Appended piece by piece: GCC 12's Release build takes "<" + a string
    // for an overlapping copy.
    constexpr std::size_t shown = 80;
    std::string text = "<";
    text.append(name.substr(0, shown));
    text.append(name.size() > shown ? "...>" : ">");
    return text;
}

bool judge_root(xml_dat& xml, std::string_view name, std::uint64_t line)
{
    dat_builder& builder = *xml.builder;
    // Never cleared here, so only the first element is judged. One after the root has closed finds
    // the stack empty and gets the parent context other.
    xml.seen_root = true;
    if (name == "datafile" || name == "mame")
        return start_dat(builder);
    builder.not_dat = true;
    if (name == "softwarelist" || name == "softwarelists") {
        return fail(builder, line,
                    "the document is a MAME software list (" + tag(name) +
                        "), which is not read: only DATs of games and machines are");
    }
    return fail(builder, line,
                "the document is no DAT: its root element is " + tag(name) +
                    ", not <datafile> or <mame>");
}

bool open_game(xml_dat& xml, std::string_view name, std::span<const dat_field> attributes,
               std::uint64_t line)
{
    const auto named = std::find_if(attributes.begin(), attributes.end(),
                                    [](const dat_field& a) { return a.name == "name"; });
    // add_game refuses an empty name too, but here the message can say which element lacks it.
    if (named == attributes.end() || named->value.empty())
        return fail(*xml.builder, line, "a " + tag(name) + " has no name");
    return add_game(*xml.builder, named->value, line);
}

}  // namespace

bool xml_start(xml_dat& xml, std::string_view name, std::span<const dat_field> attributes,
               std::uint64_t line)
{
    dat_builder& builder = *xml.builder;
    // A tag ends a run of text, so the text before and after it is measured apart.
    xml.text_run = 0;
    // Checked before the push, so the stack never holds more than max_depth contexts.
    if (xml.open.size() >= max_depth) {
        return fail(builder, line,
                    "the elements nest more than " + std::to_string(max_depth) +
                        " deep, far deeper than a DAT's");
    }
    const xml_context parent = xml.open.empty() ? xml_context::other : xml.open.back();
    xml_context context = xml_context::other;
    if (!xml.seen_root) {
        if (!judge_root(xml, name, line))
            return false;
        context = xml_context::root;
    } else if (parent == xml_context::root && name == "header") {
        context = xml_context::header;
    } else if (parent == xml_context::header && name == "name") {
        context = xml_context::header_name;
    } else if (parent == xml_context::root && (name == "game" || name == "machine")) {
        if (!open_game(xml, name, attributes, line))
            return false;
        context = xml_context::game;
    } else if (name == "rom") {
        if (parent != xml_context::game)
            return fail(builder, line, "a <rom> is outside a <game> or <machine>");
        if (!add_rom(builder, attributes, line))
            return false;
    }
    // Ignored elements are pushed as well, so that each end tag pops its own start.
    xml.open.push_back(context);
    return true;
}

void xml_end(xml_dat& xml)
{
    xml.text_run = 0;
    if (!xml.open.empty())
        xml.open.pop_back();
}

// Text may come in several pieces, so the run adds them up and the limit holds for the whole.
bool xml_text(xml_dat& xml, std::string_view text, std::uint64_t line)
{
    xml.text_run += text.size();
    if (xml.text_run > max_token_bytes)
        return fail(*xml.builder, line, token_too_long());
    // Only text directly inside the header's name counts; that of an element nested in it has
    // another context on top.
    if (!xml.open.empty() && xml.open.back() == xml_context::header_name)
        add_dat_name(*xml.builder, text);
    return true;
}

std::string token_too_long()
{
    return "more than " + describe_limit(max_token_bytes) +
           " in one tag, comment or text, far longer than any DAT's names and digests";
}

}  // namespace dat
