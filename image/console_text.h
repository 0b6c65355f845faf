#pragma once

// On a Windows console, shows the program's lines, which carry paths as
// UTF-8, in UTF-8: sets the console's output code page for the run and puts
// the previous one back when the process ends, through a return from main,
// std::exit or Ctrl+C. Call it first in main. Does nothing elsewhere.
void show_utf8_on_console();
