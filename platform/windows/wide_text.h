// Windows speaks UTF-16; the rest of the program speaks UTF-8.
#pragma once

#include <string>

namespace platform {

std::wstring wide_of(const char* utf8);
std::string utf8_of(const wchar_t* wide);

}  // namespace platform
