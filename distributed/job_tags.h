#pragma once

// The tags of the messages a job's ranks send one another, each kind its own,
// so that no message is taken for another.
enum Job_Tag : int {
    share_progress_tag = 1,  // a rank's inputs done, and how its share ended
    share_lines_tag = 2,     // the lines of the input its share failed on
    run_outcome_tag = 3,     // rank 0's word to each rank: go on, or stop
    last_header_tag = 4,     // the last input's header and comment
    batch_request_tag = 5,   // a rank's count, as it asks for its next batch
    batch_answer_tag = 6,    // rank 0's answer: the batch, or none
    sum_segment_tag = 7,     // a segment of sums on its way to rank 0
};
