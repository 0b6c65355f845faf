#pragma once

#include <cstddef>
#include <cstdint>

// How a rank's share of the inputs went: each rank other than 0 tells rank 0
// how many of the inputs it was handed, in the order it was handed them, are
// read and added, as they are, and how its share ended. Rank 0 prints a
// "read" line for each input in order, and decides whether the run goes on
// to its output (batch_dealer.h).
enum class Share_State : std::uint64_t {
    reading = 0,
    done = 1,     // every input of the share was added
    failed = 2,   // the input after those done failed; its lines follow
    stopped = 3,  // rank 0 said to stop, before the share was done
};

// One message of a share, three 64-bit words on the way. When the state is
// failed, line_bytes of the failed input's lines follow it, in pieces.
struct Share_Update {
    std::uint64_t done = 0;
    Share_State state = Share_State::reading;
    std::uint64_t line_bytes = 0;
};

// The lines go in pieces of at most this many bytes, so that rank 0 can take
// lines it has no memory for into a buffer of this size, and drop them.
constexpr std::size_t line_piece_bytes = std::size_t{64} << 10;

// How a rank other than 0 reaches rank 0, and hears from it.
class Progress_Link {
public:
    virtual ~Progress_Link() = default;

    // Starts sending an update, which is in flight until rank 0 takes it.
    // Never called while another is in flight.
    virtual void start_update(const Share_Update& update) = 0;
    // True once rank 0 has taken the update in flight, or none is.
    virtual bool update_taken() = 0;
    virtual void wait_until_taken() = 0;

    // Send and return once sent: the share's last update, then its lines.
    virtual void send_last_update(const Share_Update& update) = 0;
    virtual void send_piece(const unsigned char* piece, std::size_t bytes) = 0;

    // Asks rank 0 for the rank's next batch, telling it done; the answer, the
    // batch or no_batch (batch_dealer.h), comes while the rank goes on.
    virtual void start_batch_request(std::uint64_t done) = 0;
    // Waits for the answer to the request started.
    virtual std::uint64_t wait_for_batch() = 0;

    // True once rank 0's outcome has come.
    virtual bool outcome_arrived() = 0;
    virtual void wait_for_outcome() = 0;
    // Once the outcome has come: true when the run goes on to its output.
    virtual bool outcome_goes_on() = 0;
};

// A rank's side, other than rank 0's. One update at most is in flight at a
// time: while rank 0 is busy, the rank goes on reading and only its latest
// count is sent when rank 0 takes the previous one. A count held back while
// rank 0 had not taken the one before goes out between inputs: while one
// input keeps the rank waiting, such as a FIFO whose writer has not come,
// the line of the input before it may wait too.
class Share_Reporter {
public:
    explicit Share_Reporter(Progress_Link& link) : link_(link) {}

    // done of the share's inputs are read and added.
    void inputs_done(std::uint64_t done);

    // Asks for the rank's next batch before it needs it, done inputs read so
    // far, so that the answer comes while it reads the batch in hand.
    void ask_ahead(std::uint64_t done);

    // Once the rank has read every batch it was handed, done inputs in all:
    // its next batch, or no_batch, asked for now unless asked ahead. The
    // request tells rank 0 the count.
    std::uint64_t next_batch(std::uint64_t done);

    // True once rank 0 has decided the run's outcome before the share ends:
    // an input before it failed, and the rest of the share is not needed.
    // Called before each input, it also sends a count that was held back.
    bool told_to_stop();

    // Sends how the share ended, with the failed input's lines; call it once.
    void finish(std::uint64_t done, Share_State state, const unsigned char* lines, std::size_t line_bytes);

    // Waits for rank 0's outcome: true when the run goes on to its output.
    bool run_goes_on();

private:
    // Sends the latest count once the update before it has been taken.
    void send_latest();

    Progress_Link& link_;
    std::uint64_t latest_done_ = 0;
    std::uint64_t sent_done_ = 0;
    bool outcome_known_ = false;
    bool asked_ahead_ = false;  // a request is out whose answer is not taken
};
