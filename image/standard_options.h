#pragma once

// The two options every companion program takes, each only as the program's
// one argument: another argument, or a second one, leaves them paths.
enum class Standard_Option { none, help, version };

Standard_Option standard_option(int argc, char** argv);

// Prints text on standard output; the exit status: 0 once it is written,
// -1 where standard output failed.
int print_help(const char* text);

// Prints the program's name and the project's version, as print_help does.
int print_version(const char* program);

// The answer to option, which is not none: help's text or program's version,
// and the exit status, as above.
int answer_standard_option(Standard_Option option, const char* program, const char* help);
