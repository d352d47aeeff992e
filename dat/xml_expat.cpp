// The DAT's XML through expat. Expat reads nothing but the bytes it is
// given: an external DTD or entity would be loaded only by a handler that
// is never set here, and a DAT that declares an entity at all is refused
// when the declaration is seen, before any use of it could expand. A
// reference to an entity that is not declared is refused too: in text expat
// reports it, but in an attribute value of a document with an external DTD
// (the usual DOCTYPE line) it drops it without a word, so start tags are
// looked at as written there.
#include "dat_parts.h"

#include <expat.h>

#include <algorithm>

namespace dat {

namespace {

struct expat_state {
    XML_Parser parser = nullptr;
    dat_builder* builder = nullptr;
    std::vector<xml_attribute> attributes;  // reused from element to element
    bool external_dtd = false;              // the DOCTYPE names one (never read)
    bool stopped = false;
    std::uint64_t line = 0;
    std::string what;
};

std::uint64_t current_line(const expat_state& state)
{
    return static_cast<std::uint64_t>(XML_GetCurrentLineNumber(state.parser));
}

void stop(expat_state& state, std::uint64_t line, std::string what)
{
    if (state.stopped)
        return;
    state.stopped = true;
    state.line = line;
    state.what = std::move(what);
    XML_StopParser(state.parser, XML_FALSE);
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
    const std::uint64_t line = current_line(state);
    if (!start_element(*state.builder, name, state.attributes, line))
        stop(state, state.builder->failed_line, state.builder->failure);
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/)
{
    end_element(*static_cast<expat_state*>(data)->builder);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length)
{
    add_text(*static_cast<expat_state*>(data)->builder,
             std::string_view(text, static_cast<std::size_t>(length)));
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

bool parse_xml(std::span<const std::uint8_t> bytes, dat_builder& builder, std::uint64_t& line,
               std::string& what)
{
    expat_state state;
    state.builder = &builder;
    state.parser = XML_ParserCreate(nullptr);
    if (state.parser == nullptr) {
        line = 0;
        what = "no memory to parse the DAT";
        return false;
    }
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, on_start, on_end);
    XML_SetCharacterDataHandler(state.parser, on_text);
    XML_SetStartDoctypeDeclHandler(state.parser, on_doctype);
    XML_SetEntityDeclHandler(state.parser, on_entity_declaration);
    XML_SetSkippedEntityHandler(state.parser, on_skipped_entity);
    XML_SetParamEntityParsing(state.parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // In pieces: expat copies what it is given into a buffer of its own,
    // which would double the memory a large DAT takes.
    constexpr std::size_t piece = 1 << 20;
    XML_Status status = XML_STATUS_OK;
    std::size_t at = 0;
    do {
        const std::size_t length = std::min(piece, bytes.size() - at);
        const bool last = at + length == bytes.size();
        status =
            XML_Parse(state.parser,
                      reinterpret_cast<const char*>(bytes.data() + at),  // NOLINT: bytes as chars
                      static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
        at += length;
    } while (status == XML_STATUS_OK && at < bytes.size());
    bool parsed = status == XML_STATUS_OK && !state.stopped;
    if (state.stopped) {
        line = state.line;
        what = std::move(state.what);
    } else if (!parsed) {
        line = static_cast<std::uint64_t>(XML_GetCurrentLineNumber(state.parser));
        what = std::string("the XML is broken: ") + XML_ErrorString(XML_GetErrorCode(state.parser));
    }
    XML_ParserFree(state.parser);
    return parsed;
}

}  // namespace dat
