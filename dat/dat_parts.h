// The parts of reading a DAT that are the dat library's own: the builder
// that turns XML events into a datafile, which every XML backend calls
// (xml_expat.cpp, xml_xmllite.cpp), and the zip backends (zip_libarchive.cpp,
// zip_refused.cpp). CMake picks one of each.
#pragma once

#include "dat/dat.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

struct xml_attribute {
    std::string_view name;
    std::string_view value;
};

// Where the builder is: one entry per open element.
enum class xml_context : std::uint8_t { other, datafile, header, header_name, game };

struct dat_builder {
    datafile result;
    std::vector<xml_context> open;
    bool seen_root = false;
    std::uint32_t game = 0;  // the open <game>'s index
    // Set by the builder when the XML is well formed but no DAT.
    std::uint64_t failed_line = 0;
    std::string failure;
};

// Each gives false, with builder.failure set, when the DAT is broken; the
// backend then stops. Names and text are UTF-8, entities decoded.
bool start_element(dat_builder& builder, std::string_view name,
                   std::span<const xml_attribute> attributes, std::uint64_t line);
void end_element(dat_builder& builder);
void add_text(dat_builder& builder, std::string_view text);

// Parses the XML document in bytes into builder. On a failure gives false
// with line (0 where unknown) and what set; a failure the builder gave is
// passed on as it is.
bool parse_xml(std::span<const std::uint8_t> bytes, dat_builder& builder, std::uint64_t& line,
               std::string& what);

// Unpacks the one file of the zip in bytes, of limit bytes at most (what is
// inflated counts, not what the zip claims). On a failure gives false with
// what set (member too, where it is known).
bool unpack_zip(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                std::vector<std::uint8_t>& unpacked, std::string& member, std::string& what);

// "1 GiB", or else "N bytes": a limit in a failure.
std::string describe_limit(std::uint64_t limit);

}  // namespace dat
