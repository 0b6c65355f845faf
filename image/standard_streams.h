#pragma once

// The two questions the programs ask the system about their standard
// streams. system_stream_calls() makes the real calls; the tests pass a
// stand-in.
class Stream_Calls {
public:
    Stream_Calls() = default;
    virtual ~Stream_Calls() = default;
    Stream_Calls(const Stream_Calls&) = delete;
    Stream_Calls& operator=(const Stream_Calls&) = delete;

    // Whether descriptor stream, 0 to 2, is open.
    virtual bool is_open(int stream) = 0;

    // Opens the null device on descriptor stream, which is closed, for
    // reading and, where writable, writing. Returns 0, or the system's error
    // number.
    virtual int open_null_device_on(int stream, bool writable) = 0;
};

// What a closed standard output becomes.
enum class Closed_Output : unsigned char {
    discards_lines,  // the null device, open for writing: the lines go nowhere
    refuses_lines,   // the null device, open for reading alone: each write fails, as on the closed stream
};

// Where the standard streams were left.
struct Kept_Streams {
    int unfilled_stream = -1;        // a closed stream the null device could not be opened on; -1 for none
    int error = 0;                   // the system's reason for it
    bool error_stream_open = false;  // whether standard error can take the line that tells it
};

// Opens the null device on each standard stream that is closed, from 0 to
// 2, and stops at the first it cannot be opened on.
Kept_Streams keep_streams(Stream_Calls& calls, Closed_Output closed_output);

// The system's own calls. Where a missing stream cannot take the number of a
// file the program opens, every stream counts as open.
Stream_Calls& system_stream_calls();

// Opens the null device on each of standard input, output and error that the
// process was started without, so that no file it opens later takes the
// number of a standard stream and receives what is printed there. Call it
// first in main, before any file is opened. Where the null device cannot be
// opened, it prints a line on standard error, if that is open, and ends the
// process with status -1 before any file is opened.
void keep_standard_streams_open(Closed_Output closed_output = Closed_Output::discards_lines);

// For a program whose standard output is only a log beside the file it
// writes: a write to a pipe whose reader has gone then fails, as a write to a
// full disk does, rather than end the process by SIGPIPE, so that the run
// goes on without its lines and ends with its own status. The disposition
// passes across exec to every program the process starts from then on.
// Nothing on Windows, which has no such signal.
void ignore_broken_pipe_signal();
