// The DAT's XML through Windows' own XmlLite, whose reader is taken from
// System32's xmllite.dll (mingw-w64 has its header but no import library).
// XmlLite is kept from every DTD: it is told to refuse one, and the usual
// DOCTYPE line, which only names a DTD elsewhere, is blanked out beforehand
// (spaces, its line breaks kept, so that lines count as written). A
// DOCTYPE with declarations of its own is left for XmlLite to refuse, so
// that an entity is never declared, loaded or expanded. Every reference to
// an entity is then one to an undeclared entity, but for XML's five; as not
// every XmlLite refuses those (wine's drops them), the document is looked
// through for them too, as it passes to XmlLite: the DAT is handed over a
// piece at a time through a stream of this file's own, which also refuses a
// token past max_token_bytes as soon as it has passed, before XmlLite holds
// it whole.
#include "xml_dat.h"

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
void blank_external_doctype(std::span<std::uint8_t> bytes)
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

// A look through the bytes as they pass, for what XmlLite does not itself
// refuse: a reference to an entity that XML does not define, outside
// comments, CDATA sections and processing instructions (in well-formed XML
// any other & starts a reference), and a token (a tag with its attributes,
// a comment, a text) past max_token_bytes.
struct xml_scan {
    enum class state : std::uint8_t { text, opening, tag, quoted, comment, cdata, instruction };
    state at = state::text;
    std::string opening;  // of a markup still told: "<", "<!", "<![CD", ...
    std::uint8_t quote = 0;
    std::uint8_t before[2] = {0, 0};  // the two bytes before, the last second
    std::size_t token = 0;
    std::uint64_t line = 1;
    std::uint64_t token_line = 1;
    bool in_reference = false;
    std::string reference;
    std::uint64_t reference_line = 1;
};

bool ends_with(const xml_scan& scan, std::uint8_t c, const char* end)
{
    return scan.before[0] == static_cast<std::uint8_t>(end[0]) &&
           scan.before[1] == static_cast<std::uint8_t>(end[1]) &&
           c == static_cast<std::uint8_t>(end[2]);
}

// A reference ends at its ';', or where no name goes on (broken XML, which
// XmlLite refuses).
bool take_reference(xml_scan& scan, std::uint8_t c, dat_builder& builder)
{
    if (c != ';' && c != '<' && c != '"' && c != '\'' && c != ' ' && c != '\n' &&
        scan.reference.size() < 80) {
        scan.reference += static_cast<char>(c);
        return true;
    }
    scan.in_reference = false;
    const std::string& name = scan.reference;
    if (c != ';' || (!name.empty() && name[0] == '#') || name == "lt" || name == "gt" ||
        name == "amp" || name == "apos" || name == "quot")
        return true;
    return fail(builder, scan.reference_line, "the entity &" + name + "; is not declared");
}

// A markup's kind once its opening tells it; false while it may still be
// "<!--" or "<![CDATA[".
bool tell_markup(xml_scan& scan, std::uint8_t c)
{
    scan.opening += static_cast<char>(c);
    const std::string_view opening = scan.opening;
    if (opening == "<?") {
        scan.at = xml_scan::state::instruction;
    } else if (opening == "<!--") {
        scan.at = xml_scan::state::comment;
    } else if (opening == "<![CDATA[") {
        scan.at = xml_scan::state::cdata;
    } else if (std::string_view("<!--").starts_with(opening) ||
               std::string_view("<![CDATA[").starts_with(opening)) {
        return false;
    } else {
        scan.at = xml_scan::state::tag;
        return c == '>' || c == '"' || c == '\'';
    }
    return true;
}

void step(xml_scan& scan, std::uint8_t c)
{
    using state = xml_scan::state;
    switch (scan.at) {
    case state::text:
        if (c == '<') {
            scan.at = state::opening;
            scan.opening.assign(1, '<');  // not = "<", which GCC 12 takes for an overlapping copy
            scan.token = 1;
            scan.token_line = scan.line;
        }
        return;
    case state::opening:
        if (!tell_markup(scan, c) || scan.at != state::tag)
            return;
        break;  // a tag's first byte past '<' may end or quote already
    case state::tag:
    case state::quoted:
        break;
    case state::comment:
        if (ends_with(scan, c, "-->"))
            scan.at = state::text;
        return;
    case state::cdata:
        if (ends_with(scan, c, "]]>"))
            scan.at = state::text;
        return;
    case state::instruction:
        if (scan.before[1] == '?' && c == '>')
            scan.at = state::text;
        return;
    }
    if (scan.at == state::quoted) {
        if (c == scan.quote)
            scan.at = state::tag;
    } else if (c == '"' || c == '\'') {
        scan.at = state::quoted;
        scan.quote = c;
    } else if (c == '>') {
        scan.at = state::text;
    }
}

bool scan_bytes(xml_scan& scan, std::span<const std::uint8_t> bytes, dat_builder& builder)
{
    using state = xml_scan::state;
    for (const std::uint8_t c : bytes) {
        if (scan.in_reference && !take_reference(scan, c, builder))
            return false;
        const state was = scan.at;
        if (c == '&' && (was == state::text || was == state::quoted)) {
            scan.in_reference = true;
            scan.reference.clear();
            scan.reference_line = scan.line;
        }
        step(scan, c);
        if (was == state::text && scan.at == state::text && scan.token == 0)
            scan.token_line = scan.line;
        if (++scan.token > max_token_bytes) {
            return fail(builder, scan.token_line, token_too_long());
        }
        if (was != state::text && scan.at == state::text)
            scan.token = 0;
        scan.before[0] = scan.before[1];
        scan.before[1] = c;
        if (c == '\n')
            ++scan.line;
    }
    return true;
}

// The DAT as XmlLite reads it: the input's pieces, each looked through
// first. Lives on the stack of parse_xml, for as long as the reader that
// holds it.
struct input_stream final : ISequentialStream {
    dat_input* input = nullptr;
    dat_builder* builder = nullptr;
    xml_scan scan;
    bool scanned = true;                 // false for UTF-16, which is not looked through
    std::span<const std::uint8_t> rest;  // of the last piece, not yet handed over
    bool ended = false;
    bool failed = false;  // and stays so: XmlLite may ask again

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (id == __uuidof(IUnknown) || id == __uuidof(ISequentialStream)) {
            *object = static_cast<ISequentialStream*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        ULONG done = 0;
        while (done < size && (!rest.empty() || !ended)) {
            if (failed)
                return E_ABORT;
            if (rest.empty()) {
                std::span<const std::uint8_t> piece;
                failed =
                    !next_piece(*input, piece) || (scanned && !scan_bytes(scan, piece, *builder));
                if (failed)
                    return E_ABORT;
                ended = piece.empty();
                rest = piece;
                continue;
            }
            const auto taken = static_cast<ULONG>(std::min<std::size_t>(rest.size(), size - done));
            std::copy_n(rest.begin(), taken, out + done);
            rest = rest.subspan(taken);
            done += taken;
        }
        if (read != nullptr)
            *read = done;
        return done == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* /*data*/, ULONG /*size*/, ULONG* written) override
    {
        if (written != nullptr)
            *written = 0;
        return STG_E_ACCESSDENIED;
    }
};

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

// An element, its attributes and whether it closes itself, handed to the
// DAT's XML: false where the reader failed (status) or the DAT is refused.
bool read_element(IXmlReader* reader, xml_dat& xml, std::vector<std::string>& strings,
                  std::vector<dat_field>& attributes, HRESULT& status)
{
    const WCHAR* text = nullptr;
    UINT length = 0;
    UINT line = 0;
    reader->GetLineNumber(&line);
    const bool empty = reader->IsEmptyElement() != FALSE;
    strings.clear();
    status = reader->GetQualifiedName(&text, &length);
    if (status != S_OK)
        return false;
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
        return false;
    }
    status = reader->MoveToElement();
    if (status < 0)
        return false;
    attributes.clear();
    for (std::size_t k = 1; k + 1 < strings.size(); k += 2)
        attributes.push_back({strings[k], strings[k + 1]});
    for (const std::string& each : strings) {
        // What the look through the bytes bounds already, but for UTF-16.
        if (each.size() > max_token_bytes) {
            status = S_OK;
            return fail(*xml.builder, line, token_too_long());
        }
    }
    if (!xml_start(xml, strings[0], attributes, line)) {
        status = S_OK;
        return false;
    }
    if (empty)
        xml_end(xml);
    return true;
}

// Reads the document through; false with status (a reader's failure, or
// S_OK where the DAT was refused or a call failed).
bool read_nodes(IXmlReader* reader, xml_dat& xml, HRESULT& status)
{
    std::vector<std::string> strings;
    std::vector<dat_field> attributes;
    XmlNodeType type = XmlNodeType_None;
    // Wine's XmlLite, at the end of a document left open, gives the same
    // node again and again: two nodes never start at one place, so a node
    // given there many times over is that end.
    XmlNodeType last_type = XmlNodeType_None;
    UINT last_line = 0;
    UINT last_position = 0;
    int repeats = 0;
    while ((status = reader->Read(&type)) == S_OK) {
        UINT node_line = 0;
        UINT node_position = 0;
        reader->GetLineNumber(&node_line);
        reader->GetLinePosition(&node_position);
        repeats = type == last_type && node_line == last_line && node_position == last_position
                      ? repeats + 1
                      : 0;
        if (repeats == 16) {
            status = static_cast<HRESULT>(MX_E_INPUTEND);
            return false;
        }
        last_type = type;
        last_line = node_line;
        last_position = node_position;
        const WCHAR* text = nullptr;
        UINT length = 0;
        if (type == XmlNodeType_Element) {
            if (!read_element(reader, xml, strings, attributes, status))
                return false;
        } else if (type == XmlNodeType_EndElement) {
            xml_end(xml);
        } else if ((type == XmlNodeType_Text || type == XmlNodeType_CDATA) &&
                   reader->GetValue(&text, &length) == S_OK &&
                   !xml_text(xml, to_utf8(text, length), node_line)) {
            status = S_OK;
            return false;
        }
    }
    return status == S_FALSE;
}

}  // namespace

bool parse_xml(dat_input& input, dat_builder& builder)
{
    const create_reader_function create_reader = find_create_reader();
    if (create_reader == nullptr)
        return fail(builder, 0, "Windows' XML reader (xmllite.dll) can't be loaded");
    // The DOCTYPE is in the first bytes, blanked before they are handed over.
    const std::span<std::uint8_t> head = peek(input, piece_bytes);
    if (input.failed)
        return false;
    blank_external_doctype(head);
    input_stream stream;
    stream.input = &input;
    stream.builder = &builder;
    stream.scanned = !is_utf16(head);

    IXmlReader* raw_reader = nullptr;
    if (create_reader(__uuidof(IXmlReader), reinterpret_cast<void**>(&raw_reader), nullptr) !=
            S_OK ||
        raw_reader == nullptr)
        return fail(builder, 0, "Windows' XML reader can't be started");
    const std::unique_ptr<IXmlReader, com_release> reader(raw_reader);
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader->SetProperty(XmlReaderProperty_MaxElementDepth, static_cast<LONG_PTR>(max_depth + 1));
    if (reader->SetInput(&stream) != S_OK)
        return fail(builder, 0, "Windows' XML reader takes no input");

    xml_dat xml(builder);
    HRESULT status = S_OK;
    const bool read = read_nodes(reader.get(), xml, status);
    UINT line = 0;
    reader->GetLineNumber(&line);
    reader->SetInput(nullptr);  // lets go of the stream
    if (read || input.failed || !builder.failure.empty())
        return read;
    if (status < 0)
        return fail(builder, std::max<std::uint64_t>(1, line), describe_error(status));
    // Read gives S_FALSE at the end; a stop with S_OK is a call that failed
    // on the way.
    return fail(builder, line, "the XML can't be read");
}

}  // namespace dat
