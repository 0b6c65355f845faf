#pragma once

#include "chunk_buffers.h"
#include "chunks.h"
#include "pixel_sums.h"
#include "read_image.h"
#include "velor_header.h"
#include "worker_pool.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

// What a run holds from its first input to its output: the header of the
// input read last, the sums sized by the first input, the workers and their
// buffers, and the memory each input is read through. All of it is released
// when the run goes, on every way out.
template <class Sum>
struct Run {
    Run() = default;
    ~Run()
    {
        release_input_memory(input_memory);
        release_sums(sums);
        std::free(header.comment);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    VeLor_Header header{};
    Sum* sums = nullptr;
    std::uint32_t sum_count = 0;
    std::optional<Worker_Pool> workers;    // started for the first input's size
    Chunk_Buffers chunks;                  // one for each worker
    Input_Memory* input_memory = nullptr;  // what each input is read through
    Between_Chunks between_chunks;         // called as each input is read
};
