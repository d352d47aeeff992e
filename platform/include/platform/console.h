// The console: the standard streams, terminals, and the program's
// arguments.
#pragma once

#include <string>

namespace platform {

// Standard output and error carry bytes as they are, on every system. On
// Windows a console they go to is switched to UTF-8 for the run, and back
// as the process ends.
void prepare_standard_streams();

// Flushes standard output. Gives false, with the reason as an error line
// ends, where that or an earlier write to it failed: the system's error of
// the failed write, or "write error" where none was kept.
bool flush_stdout(std::string& reason);

enum class standard_stream { output, error };
bool is_terminal(standard_stream stream);
// The width of the terminal (on Windows, the console window) that stream
// shows on, asked anew each time so that a resize is followed; 0 where it
// is none or can't say.
unsigned terminal_columns(standard_stream stream);

// The program's arguments as UTF-8, argv[0] first and a null after the
// last: argv itself where the system hands them over so, else a copy made
// once for the whole run (argv where it can't be made). Allocates nothing
// that could throw: a program short of memory still reports it.
char** utf8_arguments(int& argc, char** argv);

}  // namespace platform
