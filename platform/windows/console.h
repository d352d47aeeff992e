// The console's code page, which the run switches to UTF-8 (console.cpp).
#pragma once

namespace platform {

// Gives the console back the output code page it had when the run started;
// does nothing where the run left it alone, or gave it back already.
void restore_console_code_page();

}  // namespace platform
