#include "progress_protocol.h"

#include "line_capture.h"
#include "run_steps.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

void Share_Reporter::inputs_done(std::uint64_t done)
{
    latest_done_ = done;
    send_latest();
}

void Share_Reporter::send_latest()
{
    if (latest_done_ == sent_done_ || !link_.update_taken()) {
        return;
    }
    sent_done_ = latest_done_;
    link_.start_update({latest_done_, Share_State::reading, 0});
}

bool Share_Reporter::told_to_stop()
{
    send_latest();
    if (!outcome_known_) {
        outcome_known_ = link_.outcome_arrived();
    }
    return outcome_known_;
}

void Share_Reporter::finish(std::uint64_t done, Share_State state, const unsigned char* lines, std::size_t line_bytes)
{
    link_.wait_until_taken();
    const std::size_t sent_bytes = state == Share_State::failed ? line_bytes : 0;
    link_.send_last_update({done, state, sent_bytes});
    for (std::size_t at = 0; at < sent_bytes; at += line_piece_bytes) {
        link_.send_piece(lines + at, std::min(line_piece_bytes, sent_bytes - at));
    }
}

bool Share_Reporter::run_goes_on()
{
    if (!outcome_known_) {
        link_.wait_for_outcome();
        outcome_known_ = true;
    }
    return link_.outcome_goes_on();
}

namespace {

// Where the pieces of lines go that no memory could be had for.
unsigned char dropped_piece[line_piece_bytes];

// Takes the line_bytes of lines that follow a failed update, and prints them
// when print is set; lines that memory cannot be had for are said to be lost.
void take_lines(Share_Inbox& inbox, std::uint64_t line_bytes, bool print)
{
    unsigned char* lines = nullptr;
    if (print && line_bytes > 0 && line_bytes <= SIZE_MAX) {
        lines = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(line_bytes)));
    }
    for (std::uint64_t at = 0; at < line_bytes; at += line_piece_bytes) {
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(line_piece_bytes, line_bytes - at));
        inbox.receive_piece(lines != nullptr ? lines + at : dropped_piece, bytes);
    }
    if (print && lines != nullptr) {
        print_captured_lines(lines, static_cast<std::size_t>(line_bytes));
    } else if (print && line_bytes > 0) {
        print_lines_lost();
    }
    std::free(lines);
}

}  // namespace

Share_State follow_share(Share_Inbox& inbox, const char* const* paths, std::uint64_t first, std::uint64_t& failed_input)
{
    std::uint64_t printed = 0;
    for (;;) {
        const Share_Update update = inbox.receive_update();
        for (; printed < update.done; ++printed) {
            print_input_read_line(paths[first + printed]);
        }
        if (update.state == Share_State::failed) {
            failed_input = first + update.done;
            print_input_read_line(paths[failed_input]);
            take_lines(inbox, update.line_bytes, true);
        }
        if (update.state != Share_State::reading) {
            return update.state;
        }
    }
}

void drain_share(Share_Inbox& inbox)
{
    for (;;) {
        const Share_Update update = inbox.receive_update();
        if (update.state == Share_State::failed) {
            take_lines(inbox, update.line_bytes, false);
        }
        if (update.state != Share_State::reading) {
            return;
        }
    }
}
