#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

// A single read or write moves at most this much on some systems.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;

// Makes a system call that returns a negative value on failure, again for as
// long as a signal interrupts it before it has done anything.
template <class Call>
auto retry_if_interrupted(Call call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// Moves bytes bytes with move(done, wanted), a read or write of wanted bytes
// that follow the done bytes already moved, until all have moved, a call
// moves nothing, or one fails. Returns the bytes moved.
template <class Move>
std::size_t move_fully(std::size_t bytes, Move move)
{
    std::size_t done = 0;
    while (done < bytes) {
        const std::size_t wanted = std::min(bytes - done, largest_transfer);
        const ssize_t moved = retry_if_interrupted([&] { return move(done, wanted); });
        if (moved <= 0) {
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return done;
}
