// What prepare_standard_streams found of standard input, for
// open_standard_input: a process started with it closed has a null device
// there now, which must not pass for an empty image.
#pragma once

namespace platform {

bool standard_input_was_closed();

}  // namespace platform
