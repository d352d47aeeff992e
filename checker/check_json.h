// quorvel-check's answer as JSON Lines (--json), for programs to read: one
// object for each failing record, in record order and never folded, then
// one summary object. The keys are fixed, and snake_case so that jq reaches
// each as .name; man/quorvel-check.1 lists them.
//
// Strings are UTF-8 with the escapes of RFC 8259: '"', '\' and the control
// characters U+0000 to U+001F escaped, everything else as it is. A name is
// bytes, not always UTF-8: each byte that is not part of a well-formed UTF-8
// sequence is written as the escape \ufffd (U+FFFD, the replacement
// character), so that every line is valid JSON.
#pragma once

#include "check_report.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace checker {

// text as a JSON string, quotes included.
std::string json_string(std::string_view text);

// "digest differs", "past end", ...: the problem as the JSON names it.
const char* problem_name(record_problem problem);

// {"image":"...","record":N,"offset":O,"length":L,"problem":"...",...} for
// one record of the image named.
std::string json_failure(const failure_run& failure, std::string_view image);
// The same for a partial last record, which names no block: offset and
// length are null, and bytes says how many it has.
std::string json_partial_record(std::uint64_t index, std::uint64_t bytes, std::string_view image);

// The summary object.
std::string json_summary(const check_summary& summary);

// --images: the summary of one image, with the keys of the summary that an
// image alone has (image, image_size, digests, digests_unknown, dat).
std::string json_image_summary(const image_answer& answer);

// {"image":"...","error":"..."}: what ended a check (or an image's turn) in
// trouble, so that a batch's collected lines miss no image.
std::string json_trouble(std::string_view image, std::string_view error);

// The answer as these objects, one a line.
extern const answer_sink json_answers;

}  // namespace checker
