#pragma once

// Opens the null device on each of standard input, output and error that the
// process was started without, so that no file it opens later takes the
// number of a standard stream and receives what is printed there. Call it
// first in main, before any file is opened. Where the null device cannot be
// opened, the stream stays closed and the run goes on.
void keep_standard_streams_open();
