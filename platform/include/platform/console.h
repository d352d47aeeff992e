// The console: the standard streams, terminals, and the program's
// arguments.
#pragma once

#include <string>

namespace platform {

// Standard output and error carry bytes as they are, on every system. On
// Windows a console they go to is switched to UTF-8 for the run, and back
// as the process ends. On POSIX systems a standard descriptor that the
// process was started without (a shell's <&-) is opened on the null
// device, the wrong way round, so that no file the program opens takes its
// number, and a read or write of it still fails as on a closed one.
void prepare_standard_streams();

// Whether standard output and standard error reach one file (a terminal,
// say, or "> log 2>&1"), so that a line written to both would show twice.
bool standard_streams_share_a_file();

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
