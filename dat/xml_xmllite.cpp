// The DAT's XML through Windows' own XmlLite, whose reader is taken from
// System32's xmllite.dll (mingw-w64 has its header but no import library).
// XmlLite is kept from every DTD: it is told to refuse one, and the usual
// DOCTYPE line, which only names a DTD elsewhere, is blanked out beforehand
// (spaces, its line breaks kept, so that lines count as written). A
// DOCTYPE with declarations of its own is left for XmlLite to refuse, so
// that an entity is never declared, loaded or expanded. Every reference to
// an entity is then one to an undeclared entity, but for XML's five; as not
// every XmlLite refuses those (wine's drops them), the document is looked
// through for them too.
#include "dat_parts.h"

#include <windows.h>

#include <shlwapi.h>
#include <xmllite.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace dat {

namespace {

using create_reader_function = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

create_reader_function find_create_reader()
{
    static const create_reader_function found = [] {
        HMODULE library = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr)
            return create_reader_function{nullptr};
        // Through void (*)(void), the one function type that casts to any
        // other without a warning.
        return reinterpret_cast<create_reader_function>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "CreateXmlReader")));
    }();
    return found;
}

struct com_release {
    void operator()(IUnknown* object) const { object->Release(); }
};

std::string to_utf8(const WCHAR* text, UINT length)
{
    if (length == 0)
        return {};
    const int wide = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, wide, out.data(), size, nullptr, nullptr);
    return out;
}

bool is_space(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text)
{
    return bytes.size() - at >= text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Blanks a DOCTYPE in the prolog that has no internal subset ("[...]"). Only
// a UTF-8 (or ASCII) prolog is looked at; anything else is left as it is.
void blank_external_doctype(std::vector<std::uint8_t>& bytes)
{
    std::size_t at = starts_with(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
    for (;;) {
        while (at < bytes.size() && is_space(bytes[at]))
            ++at;
        std::string_view end;
        if (starts_with(bytes, at, "<?")) {
            end = "?>";
        } else if (starts_with(bytes, at, "<!--")) {
            end = "-->";
        } else {
            break;
        }
        while (at < bytes.size() && !starts_with(bytes, at, end))
            ++at;
        at += end.size();
    }
    if (!starts_with(bytes, at, "<!DOCTYPE"))
        return;
    std::size_t k = at;
    std::uint8_t quote = 0;
    for (; k < bytes.size(); ++k) {
        const std::uint8_t c = bytes[k];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            return;  // declarations of its own: XmlLite refuses them
        } else if (c == '>') {
            break;
        }
    }
    if (k == bytes.size())
        return;  // unterminated: XmlLite says so
    for (std::size_t n = at; n <= k; ++n) {
        if (bytes[n] != '\n' && bytes[n] != '\r')
            bytes[n] = ' ';
    }
}

bool is_utf16(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= 2 &&
           (bytes[0] == 0 || bytes[1] == 0 || (bytes[0] == 0xFF && bytes[1] == 0xFE) ||
            (bytes[0] == 0xFE && bytes[1] == 0xFF));
}

// The first reference to an entity that XML does not itself define, outside
// comments, CDATA sections and processing instructions (in well-formed XML
// any other & starts a reference), with its line; false where there is none.
bool find_undeclared_reference(std::span<const std::uint8_t> bytes, std::uint64_t& line,
                               std::string& name)
{
    line = 1;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string_view skip_to;
        if (bytes[at] == '\n') {
            ++line;
        } else if (starts_with(bytes, at, "<!--")) {
            skip_to = "-->";
        } else if (starts_with(bytes, at, "<![CDATA[")) {
            skip_to = "]]>";
        } else if (starts_with(bytes, at, "<?")) {
            skip_to = "?>";
        }
        if (!skip_to.empty()) {
            for (; at < bytes.size() && !starts_with(bytes, at, skip_to); ++at) {
                if (bytes[at] == '\n')
                    ++line;
            }
            continue;
        }
        if (bytes[at] != '&')
            continue;
        name.clear();
        for (std::size_t k = at + 1; k < bytes.size() && bytes[k] != ';' && name.size() < 80; ++k)
            name += static_cast<char>(bytes[k]);
        if (!name.empty() && name[0] == '#')
            continue;
        if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot")
            return true;
    }
    return false;
}

std::string describe_error(HRESULT error)
{
    const auto code = static_cast<unsigned long>(error);
    const char* what = nullptr;
    switch (code) {
    case MX_E_INPUTEND:
        what = "the file ends inside the document";
        break;
    case MX_E_ENCODING:
    case MX_E_ENCODINGSWITCH:
    case MX_E_ENCODINGSIGNATURE:
        what = "its characters are not in the encoding it declares";
        break;
    case WC_E_DTDPROHIBITED:
        what = "the DAT declares a DTD of its own (entities, say), which a DAT has no use for";
        break;
    case WC_E_ENTITYCONTENT:
    case WC_E_UNDECLAREDENTITY:
        what = "the DAT names an entity that is not declared";
        break;
    case WC_E_ELEMENTMATCH:
        what = "an end tag does not match its start tag";
        break;
    case MX_E_MX:
    default:
        break;
    }
    char text[80];
    std::snprintf(text, sizeof text, "XmlLite error 0x%08lX", code);
    return std::string("the XML is broken: ") + (what != nullptr ? what : text);
}

}  // namespace

bool parse_xml(std::span<const std::uint8_t> bytes, dat_builder& builder, std::uint64_t& line,
               std::string& what)
{
    line = 0;
    const create_reader_function create_reader = find_create_reader();
    if (create_reader == nullptr) {
        what = "Windows' XML reader (xmllite.dll) can't be loaded";
        return false;
    }
    std::vector<std::uint8_t> blanked(bytes.begin(), bytes.end());
    blank_external_doctype(blanked);

    IXmlReader* raw_reader = nullptr;
    if (create_reader(__uuidof(IXmlReader), reinterpret_cast<void**>(&raw_reader), nullptr) !=
            S_OK ||
        raw_reader == nullptr) {
        what = "Windows' XML reader can't be started";
        return false;
    }
    const std::unique_ptr<IXmlReader, com_release> reader(raw_reader);
    const std::unique_ptr<IStream, com_release> stream(
        SHCreateMemStream(blanked.data(), static_cast<UINT>(blanked.size())));
    blanked = {};  // the stream holds a copy
    if (!stream) {
        what = "no memory to parse the DAT";
        return false;
    }
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader->SetProperty(XmlReaderProperty_MaxElementDepth, 10000);
    if (reader->SetInput(stream.get()) != S_OK) {
        what = "Windows' XML reader takes no input";
        return false;
    }

    std::vector<std::string> strings;
    std::vector<xml_attribute> attributes;
    auto where = [&] {
        UINT number = 0;
        reader->GetLineNumber(&number);
        return static_cast<std::uint64_t>(number);
    };
    XmlNodeType type = XmlNodeType_None;
    HRESULT status = S_OK;
    // Wine's XmlLite, at the end of a document left open, gives the same
    // node again and again: two nodes never start at one place, so a node
    // given there many times over is that end.
    XmlNodeType last_type = XmlNodeType_None;
    UINT last_line = 0;
    UINT last_position = 0;
    int repeats = 0;
    while ((status = reader->Read(&type)) == S_OK) {
        const WCHAR* text = nullptr;
        UINT length = 0;
        UINT node_line = 0;
        UINT node_position = 0;
        reader->GetLineNumber(&node_line);
        reader->GetLinePosition(&node_position);
        repeats = type == last_type && node_line == last_line && node_position == last_position
                      ? repeats + 1
                      : 0;
        if (repeats == 16) {
            status = static_cast<HRESULT>(MX_E_INPUTEND);
            break;
        }
        last_type = type;
        last_line = node_line;
        last_position = node_position;
        if (type == XmlNodeType_Element) {
            const bool empty = reader->IsEmptyElement() != FALSE;
            const std::uint64_t at = where();
            strings.clear();
            status = reader->GetQualifiedName(&text, &length);
            if (status != S_OK)
                break;
            strings.push_back(to_utf8(text, length));
            bool read_all = true;
            for (status = reader->MoveToFirstAttribute(); status == S_OK && read_all;
                 status = reader->MoveToNextAttribute()) {
                read_all = reader->GetQualifiedName(&text, &length) == S_OK;
                if (read_all)
                    strings.push_back(to_utf8(text, length));
                read_all = read_all && reader->GetValue(&text, &length) == S_OK;
                if (read_all)
                    strings.push_back(to_utf8(text, length));
            }
            if (status < 0 || !read_all) {
                status = status < 0 ? status : S_OK;
                break;
            }
            status = reader->MoveToElement();
            if (status < 0)
                break;
            attributes.clear();
            for (std::size_t k = 1; k + 1 < strings.size(); k += 2)
                attributes.push_back({strings[k], strings[k + 1]});
            if (!start_element(builder, strings[0], attributes, at)) {
                line = builder.failed_line;
                what = builder.failure;
                return false;
            }
            if (empty)
                end_element(builder);
        } else if (type == XmlNodeType_EndElement) {
            end_element(builder);
        } else if (type == XmlNodeType_Text || type == XmlNodeType_CDATA) {
            if (reader->GetValue(&text, &length) == S_OK)
                add_text(builder, to_utf8(text, length));
        }
    }
    if (status < 0) {
        line = std::max<std::uint64_t>(1, where());
        what = describe_error(status);
        return false;
    }
    // Read gives S_FALSE at the end; a break with S_OK is a call that failed
    // on the way.
    if (status != S_FALSE) {
        line = where();
        what = "the XML can't be read";
        return false;
    }
    std::string entity;
    if (!is_utf16(bytes) && find_undeclared_reference(bytes, line, entity)) {
        what = "the entity &" + entity + "; is not declared";
        return false;
    }
    return true;
}

}  // namespace dat
