#pragma once

namespace tg {

// The process entry. Picks the run mode from the raw argument bytes: the offline helper
// self-test, the self-test against the service, the removal of the mirror's sync-root
// registration, or the graphical application. The first three end the process with their
// exit code; the graphical mode loads the graphical module (lib/graphical.h) and answers
// its exit code.
// Thread rule: the process's main thread, before any other thread exists.
int main_entry(int argc, char** argv);

// The same, with the graphical mode handed to `graphical` in place of the graphical module:
// test builds of the program start the run with additions of their own.
int main_entry(int argc, char** argv, int (*graphical)(int, char**));

// Writes the --helper-selftest-sync usage line to the error stream and exits with 2.
[[noreturn]] void exit_with_usage();

}  // namespace tg
