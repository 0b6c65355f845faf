// Preloaded into one rank of pixmean-mpi by the MPI tests to make one MPI
// call fail there, as a node short of memory would. PIXMEAN_FAIL_MPI="name:nth"
// makes the nth call of MPI_<name>, one of Allreduce, Bcast, Comm_split,
// Irecv, Isend and Reduce, return MPI_ERR_NO_MEM without doing anything.
// Every other call goes to MPI through its profiling entry point.

#include <mpi.h>

#include <cstdlib>
#include <cstring>

namespace {

// True for the call of name that is to fail. Each name has its own count;
// MPI's calls come from the thread that started it alone.
bool refuse(const char* name)
{
    constexpr int name_count = 6;
    static unsigned long calls[name_count] = {};
    static const char* const names[name_count] = {"Allreduce", "Bcast", "Comm_split", "Irecv", "Isend", "Reduce"};
    const char* setting = std::getenv("PIXMEAN_FAIL_MPI");
    if (setting == nullptr) {
        return false;
    }
    const char* colon = std::strchr(setting, ':');
    if (colon == nullptr || std::strncmp(setting, name, static_cast<std::size_t>(colon - setting)) != 0 ||
        std::strlen(name) != static_cast<std::size_t>(colon - setting)) {
        return false;
    }
    for (int i = 0; i < name_count; ++i) {
        if (std::strcmp(names[i], name) == 0) {
            return ++calls[i] == std::strtoul(colon + 1, nullptr, 10);
        }
    }
    return false;
}

}  // namespace

// The standard names this file takes over keep MPI's parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op, MPI_Comm comm)
{
    return refuse("Allreduce") ? MPI_ERR_NO_MEM : PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm)
{
    return refuse("Bcast") ? MPI_ERR_NO_MEM : PMPI_Bcast(buffer, count, datatype, root, comm);
}

int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm)
{
    return refuse("Comm_split") ? MPI_ERR_NO_MEM : PMPI_Comm_split(comm, color, key, newcomm);
}

int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm, MPI_Request* request)
{
    return refuse("Irecv") ? MPI_ERR_NO_MEM : PMPI_Irecv(buf, count, datatype, source, tag, comm, request);
}

int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm, MPI_Request* request)
{
    return refuse("Isend") ? MPI_ERR_NO_MEM : PMPI_Isend(buf, count, datatype, dest, tag, comm, request);
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op, int root, MPI_Comm comm)
{
    return refuse("Reduce") ? MPI_ERR_NO_MEM : PMPI_Reduce(sendbuf, recvbuf, count, datatype, op, root, comm);
}
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
