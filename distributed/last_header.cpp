/*
 * Moves a header and its comment to rank 0 as a single message, packed on one side and rebuilt on
 * the other. Each receive needs a matching send from the rank it names, or it blocks. The buffers
 * are static, so neither function may run in two threads at once.
 */
#include "last_header.h"

#include "job_tags.h"

#include <cstdlib>
#include <cstring>

// One message: the 64 header bytes, then the comment_length bytes of the
// comment, which the header itself gives.

int send_last_header(MPI_Comm comm, const VeLor_Header& header)
{
    const std::size_t comment_bytes = comment_length(header);
    static unsigned char message[header_size + 65535];  // too large for a small stack
    std::memcpy(message, header.bytes, header_size);
    std::memcpy(message + header_size, header.comment, comment_bytes);
    return MPI_Send(message, static_cast<int>(header_size + comment_bytes), MPI_BYTE, 0, last_header_tag, comm);
}

int receive_last_header(MPI_Comm comm, int rank, VeLor_Header& header)
{
    static unsigned char message[header_size + 65535];
    const int code =
        MPI_Recv(message, static_cast<int>(sizeof message), MPI_BYTE, rank, last_header_tag, comm, MPI_STATUS_IGNORE);
    if (code != MPI_SUCCESS) {
        return code;
    }
    VeLor_Header last{};
    std::memcpy(last.bytes, message, header_size);
    const std::size_t comment_bytes = comment_length(last);
    auto* comment = static_cast<char*>(std::malloc(comment_bytes + 1));
    if (comment == nullptr) {
        return no_memory_for_comment;
    }
    std::memcpy(comment, message + header_size, comment_bytes);
    comment[comment_bytes] = '\0';
    // Freed only now, when nothing further can fail, so that an error leaves header whole. The old
    // comment must be null or come from malloc.
    std::free(header.comment);
    std::memcpy(header.bytes, last.bytes, header_size);
    header.comment = comment;
    return MPI_SUCCESS;
}
