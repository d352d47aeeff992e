// What a DAT's XML elements mean, for either XML backend (xml_expat.cpp,
// xml_xmllite.cpp): the root (a <datafile> or a <mame>, else no DAT), the
// header's <name>, the <game>s and <machine>s and their <rom>s; anything
// else is passed over, with what it holds. Each call gives false with the
// builder's failure set; the backend then stops.
#pragma once

#include "dat_parts.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

enum class xml_context : std::uint8_t { other, root, header, header_name, game };

struct xml_dat {
    explicit xml_dat(dat_builder& to) : builder(&to) {}
    dat_builder* builder;
    std::vector<xml_context> open;  // one entry per open element
    bool seen_root = false;
    std::size_t text_run = 0;  // the bytes of text since the last tag
};

// Names and text are UTF-8, entities decoded.
bool xml_start(xml_dat& xml, std::string_view name, std::span<const dat_field> attributes,
               std::uint64_t line);
void xml_end(xml_dat& xml);
bool xml_text(xml_dat& xml, std::string_view text, std::uint64_t line);

// The failure of a token past max_token_bytes, whichever backend finds it.
std::string token_too_long();

}  // namespace dat
