/*
 * Recognizes a lone --help or --version and answers it, with success only once standard output has
 * taken the text.
 */
#include "standard_options.h"

#include <cstdio>
#include <cstring>

Standard_Option standard_option(int argc, char** argv)
{
    // argc counts the program's name too.
    if (argc != 2) {
        return Standard_Option::none;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        return Standard_Option::help;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        return Standard_Option::version;
    }
    return Standard_Option::none;
}

int print_help(const char* text)
{
    (void)std::fputs(text, stdout);
    // Buffered text can fail as late as the flush; ferror also catches an earlier failed write.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : -1;
}

int print_version(const char* program)
{
    (void)std::printf("%s %s\n", program, PIXMEAN_VERSION);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : -1;
}

int answer_standard_option(Standard_Option option, const char* program, const char* help)
{
    // Even none would print the version.
    return option == Standard_Option::help ? print_help(help) : print_version(program);
}
