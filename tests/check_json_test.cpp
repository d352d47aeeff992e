// The JSON strings of the check's answer.
#include "check_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(json_string, escapes_as_json_requires_and_replaces_each_byte_that_is_not_utf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"iso.dat", "\"iso.dat\""},
        {"a \"b\" \\c/", "\"a \\\"b\\\" \\\\c/\""},
        {std::string("\x00\x01\b\t\n\f\r\x1f\x7f", 9),
         "\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001f\\u007f\""},
        // C1 controls and the line separators, which a terminal or a line
        // reader takes as controls, are escaped as well.
        {"a\xc2\x85\xc2\x9b[2J\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0",
         "\"a\\u0085\\u009b[2J\\u2028\\u2029\xc2\xa0\""},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"\x80", "\"\\ufffd\""},                                   // a lone continuation byte
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                        // an overlong form
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // cut short
        {"\xe2\x82z", "\"\\ufffd\\ufffdz\""},
    };
    for (const auto& [text, json] : cases)
        EXPECT_EQ(checker::json_string(text), json);
}

}  // namespace
