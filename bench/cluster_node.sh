#!/bin/sh
# cluster_node.sh VERSION PARENT DEVICE BYTES_PER_SECOND SLOW_RANK PROGRAM [ARGUMENT...]
#
# Started by mpirun, with --bind-to none so that no rank leaves the CPUs the
# job was given, for each rank, so that the rank reads the disk as a node
# of its own would: it makes PARENT/pixmean-node-RANK (RANK is Open MPI's
# OMPI_COMM_WORLD_RANK), moves itself into it, holds the cgroup's reads of
# the block device DEVICE (MAJOR:MINOR) to BYTES_PER_SECOND, or half of that
# on rank SLOW_RANK (-1 for none), then execs PROGRAM, which with its
# threads runs inside the cgroup from its first instruction. VERSION is 1
# (blkio.throttle.read_bps_device) or 2 (io.max, rbps=). The caller removes
# the cgroups once the job is over. Exits with 125 where the cgroup cannot be
# made, joined or limited.
set -u
version=$1
parent=$2
device=$3
rate=$4
slow=$5
shift 5
rank=${OMPI_COMM_WORLD_RANK:?not started by Open MPI}
node="$parent/pixmean-node-$rank"
if [ "$rank" -eq "$slow" ]; then
    rate=$((rate / 2))
fi

fail() {
    echo "cluster_node.sh: rank $rank: $1" >&2
    exit 125
}

mkdir -p "$node" || fail "cannot make $node"
echo $$ >"$node/cgroup.procs" || fail "cannot join $node"
case $version in
1) echo "$device $rate" >"$node/blkio.throttle.read_bps_device" || fail "cannot limit $device in $node" ;;
2) echo "$device rbps=$rate" >"$node/io.max" || fail "cannot limit $device in $node" ;;
*) fail "no cgroup version $version" ;;
esac
exec "$@"
