// What a failed call to the system said: its number and its text. Every
// call of the platform layer that fails leaves its reason here.
#pragma once

#include <string>

namespace platform {

// The calling thread's last system error: errno, or GetLastError() on
// Windows. Every call below that fails leaves its reason there.
int last_system_error();
// The system's own text for an error, as a line ends it ("No such file or
// directory").
std::string system_error_text(int error);
// The error of a file that must be a file but is a folder.
int is_a_folder_error();
// The error of a read that would have to go back in a file read in order.
int illegal_seek_error();
// Whether a call failed because an interrupt of the run cut it short (see
// interrupt_requested).
bool is_interruption(int error);

}  // namespace platform
