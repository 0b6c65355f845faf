/*
 * Decides when a rank's counts leave over the link, comparing the latest count with the last one
 * sent so that overtaken counts are skipped. Counts travel as updates or inside batch requests. At
 * the end, finish first collects an outstanding batch answer and lets the update in flight be
 * taken, then sends the closing update.
 */
#include "progress_protocol.h"

#include <algorithm>
#include <cstdint>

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

void Share_Reporter::ask_ahead(std::uint64_t done)
{
    latest_done_ = done;
    sent_done_ = done;
    link_.start_batch_request(done);
    asked_ahead_ = true;
}

std::uint64_t Share_Reporter::next_batch(std::uint64_t done)
{
    if (!asked_ahead_) {
        ask_ahead(done);
    } else {
        // The request already out carried an earlier count, so this one stays unsent until
        // send_latest or finish.
        latest_done_ = done;
    }
    asked_ahead_ = false;
    return link_.wait_for_batch();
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
    // A batch asked for ahead is not read: the share ends before it.
    if (asked_ahead_) {
        (void)link_.wait_for_batch();
        asked_ahead_ = false;
    }
    link_.wait_until_taken();
    const std::size_t sent_bytes = state == Share_State::failed ? line_bytes : 0;
    link_.send_last_update({done, state, sent_bytes});
    // With 70000 bytes the pieces are 65536 and 4464; with none, nothing is sent.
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
