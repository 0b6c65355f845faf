#include "console_text.h"

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

UINT previous_code_page = 0;  // 0 while the console's own is in force

void restore_code_page()
{
    // Lines still buffered are shown in the code page they were written for.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    (void)SetConsoleOutputCP(previous_code_page);
}

// Ctrl+C and a closed console end the process without the atexit handlers.
// The streams may be in use by main's thread here, so they are not flushed.
BOOL WINAPI restore_on_interrupt(DWORD)
{
    (void)SetConsoleOutputCP(previous_code_page);
    return FALSE;  // the default handler then ends the process
}

}  // namespace

void show_utf8_on_console()
{
    const UINT current = GetConsoleOutputCP();  // 0 when the process has no console
    if (current == 0 || current == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == 0) {
        return;
    }
    previous_code_page = current;
    if (std::atexit(restore_code_page) != 0) {
        // Without a way back, the console keeps its own code page.
        (void)SetConsoleOutputCP(previous_code_page);
        return;
    }
    (void)SetConsoleCtrlHandler(restore_on_interrupt, TRUE);
}

#else

void show_utf8_on_console() {}

#endif
