// Ctrl-C, SIGTERM and a closed terminal end the run cleanly instead of killing
// it, so that the temporary output can be removed.
#pragma once

// Catches SIGINT, SIGTERM and SIGHUP; ignores SIGPIPE and SIGXFSZ so that a
// closed pipe or a file-size limit surfaces as a failed write instead.
void install_interrupt_handlers();

bool interrupt_requested();
