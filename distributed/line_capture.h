#pragma once

#include <cstddef>

// On a rank other than 0, which prints nothing itself, what the reader and
// the run print for an input is kept as text, each piece with the stream it
// was printed on, for rank 0 to print in its place. Installed once, it takes
// the place of standard output and standard error for the rest of the
// process: everything printed through them is kept, in order, until cleared.
//
// The text is a sequence of records: the stream's number (1 or 2) as one
// byte, the piece's length as 8 little-endian bytes, then the piece.

// Returns false where the streams cannot be replaced; they are then left as
// they were.
bool capture_standard_streams();

// For rank 0, which prints its own lines but may read an input whose lines
// must wait for those of inputs before it: the capture made, without taking
// the streams' place; false where it cannot be.
bool make_line_capture();

// Once made, puts the capture in the streams' place (on), or puts them back.
void capture_lines(bool on);

// True while the capture stands in the streams' place.
bool lines_captured();

// Forgets the text kept so far.
void clear_captured_lines();

// The text kept since the last clear, and its length. It stays valid until
// the next print or clear. A piece that memory could not be had for is
// lost, and the text says so at its end.
const unsigned char* captured_lines(std::size_t& bytes);

// Prints, on standard error, the line that says lines were lost for want of
// memory, as the text above says it.
void print_lines_lost();

// Prints text made as above on this process's standard output and error, in
// its order; standard output is flushed before each piece for standard
// error. Records cut short are ignored.
void print_captured_lines(const unsigned char* text, std::size_t bytes);
