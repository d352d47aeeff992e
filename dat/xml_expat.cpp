// The DAT's XML through expat. Expat reads nothing but the bytes it is
// given: an external DTD or entity would be loaded only by a handler that
// is never set here, and a DAT that declares an entity at all is refused
// when the declaration is seen, before any use of it could expand. A
// reference to an entity that is not declared is refused too: in text expat
// reports it, but in an attribute value of a document with an external DTD
// (the usual DOCTYPE line) it drops it without a word, so start tags are
// looked at as written there.
//
// The DAT is handed over a piece at a time. Expat holds back a token it has
// not seen the end of (a start tag, a comment, a declaration) and scans it
// again from its start with each piece, which would cost time in the square
// of its length: after each piece the bytes held back are measured, and a
// token past max_token_bytes is refused there.
#include "xml_dat.h"

#include <expat.h>

#include <algorithm>

namespace dat {

namespace {

struct expat_state {
    explicit expat_state(dat_builder& builder) : xml(builder) {}
    XML_Parser parser = nullptr;
    xml_dat xml;
    std::vector<dat_field> attributes;  // reused from element to element
    bool external_dtd = false;          // the DOCTYPE names one (never read)
    bool stopped = false;
};

std::uint64_t current_line(const expat_state& state)
{
    return static_cast<std::uint64_t>(XML_GetCurrentLineNumber(state.parser));
}

// Stops the parser where the builder's failure has been set.
void stop(expat_state& state)
{
    if (state.stopped)
        return;
    state.stopped = true;
    XML_StopParser(state.parser, XML_FALSE);
}

void stop(expat_state& state, std::uint64_t line, std::string what)
{
    if (state.stopped)
        return;
    fail(*state.xml.builder, line, std::move(what));
    stop(state);
}

bool is_predefined(std::string_view name)
{
    return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// The first reference in the start tag as written to an entity that XML
// does not itself define, or empty. Only the ASCII bytes count: the zero
// bytes of UTF-16 are passed over, and any other byte ends a name (a name
// that is not predefined is refused, whatever it spells).
std::string undeclared_entity_in_tag(std::string_view tag)
{
    for (std::size_t at = tag.find('&'); at != std::string_view::npos; at = tag.find('&', at + 1)) {
        std::string name;
        std::size_t k = at + 1;
        for (; k < tag.size() && tag[k] != ';'; ++k) {
            if (tag[k] != '\0')
                name += tag[k];
        }
        if (name.empty() || name[0] != '#') {
            if (!is_predefined(name))
                return name;
        }
    }
    return {};
}

void XMLCALL on_doctype(void* data, const XML_Char* /*name*/, const XML_Char* system_id,
                        const XML_Char* /*public_id*/, int /*has_internal_subset*/)
{
    static_cast<expat_state*>(data)->external_dtd = system_id != nullptr;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& state = *static_cast<expat_state*>(data);
    if (state.external_dtd) {
        int offset = 0;
        int size = 0;
        const char* context = XML_GetInputContext(state.parser, &offset, &size);
        const int count = XML_GetCurrentByteCount(state.parser);
        if (context == nullptr || offset < 0 || count < 0 || offset + count > size) {
            stop(state, current_line(state), "the start tag can't be checked for entities");
            return;
        }
        const std::string entity = undeclared_entity_in_tag(
            std::string_view(context + offset, static_cast<std::size_t>(count)));
        if (!entity.empty()) {
            stop(state, current_line(state), "the entity &" + entity + "; is not declared");
            return;
        }
    }
    state.attributes.clear();
    for (const XML_Char** pair = attributes; *pair != nullptr; pair += 2)
        state.attributes.push_back({pair[0], pair[1]});
    if (!xml_start(state.xml, name, state.attributes, current_line(state)))
        stop(state);
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/)
{
    xml_end(static_cast<expat_state*>(data)->xml);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length)
{
    auto& state = *static_cast<expat_state*>(data);
    if (!xml_text(state.xml, std::string_view(text, static_cast<std::size_t>(length)),
                  current_line(state)))
        stop(state);
}

void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int /*parameter*/,
                                   const XML_Char* /*value*/, int /*value_length*/,
                                   const XML_Char* /*base*/, const XML_Char* /*system_id*/,
                                   const XML_Char* /*public_id*/, const XML_Char* /*notation*/)
{
    auto& state = *static_cast<expat_state*>(data);
    stop(state, current_line(state),
         "the DAT declares an entity (" + std::string(name) + "), which a DAT has no use for");
}

void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int /*parameter*/)
{
    auto& state = *static_cast<expat_state*>(data);
    stop(state, current_line(state), "the entity &" + std::string(name) + "; is not declared");
}

}  // namespace

namespace {

// Whether the token expat holds back after a piece, unfinished, is within
// the bound; fed is what it was given in all.
bool token_within_bound(expat_state& state, std::uint64_t fed)
{
    const XML_Index at = XML_GetCurrentByteIndex(state.parser);
    if (at < 0 || fed - static_cast<std::uint64_t>(at) <= max_token_bytes)
        return true;
    stop(state, current_line(state), token_too_long());
    return false;
}

bool parse_pieces(expat_state& state, dat_input& input)
{
    std::uint64_t fed = 0;
    for (;;) {
        std::span<const std::uint8_t> piece;
        if (!next_piece(input, piece))
            return false;
        const bool last = piece.empty();
        const XML_Status status = XML_Parse(
            state.parser, reinterpret_cast<const char*>(piece.data()),  // NOLINT: bytes as chars
            static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE);
        fed += piece.size();
        if (state.stopped)
            return false;
        if (status != XML_STATUS_OK) {
            fail(*state.xml.builder, current_line(state),
                 std::string("the XML is broken: ") +
                     XML_ErrorString(XML_GetErrorCode(state.parser)));
            return false;
        }
        if (last)
            return true;
        if (!token_within_bound(state, fed))
            return false;
    }
}

}  // namespace

bool parse_xml(dat_input& input, dat_builder& builder)
{
    expat_state state(builder);
    state.parser = XML_ParserCreate(nullptr);
    if (state.parser == nullptr)
        return fail(builder, 0, "no memory to parse the DAT");
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, on_start, on_end);
    XML_SetCharacterDataHandler(state.parser, on_text);
    XML_SetStartDoctypeDeclHandler(state.parser, on_doctype);
    XML_SetEntityDeclHandler(state.parser, on_entity_declaration);
    XML_SetSkippedEntityHandler(state.parser, on_skipped_entity);
    XML_SetParamEntityParsing(state.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool parsed = parse_pieces(state, input);
    XML_ParserFree(state.parser);
    return parsed;
}

}  // namespace dat
