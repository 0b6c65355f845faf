#!/bin/sh
# slurm_one_node.sh [start | stop | status]
#
# A Slurm of one node, this machine, for the tests that run pixmean-mpi
# through srun and sbatch: munged, slurmctld and slurmd, all run as root,
# with their configuration, key, state, logs and process ids in one folder,
# $PIXMEAN_SLURM_DIR or /run/pixmean-slurm. The site's own Slurm
# configuration, if any, is neither read nor changed: the commands reach this
# one through SLURM_CONF.
#
#   start   (the default) starts munged where it does not answer, and
#           slurmctld and slurmd afresh, then waits up to 60 s for the node
#           to be idle. Where the node is already up, it does nothing.
#   stop    stops the three, by the process ids they wrote.
#   status  prints SLURM_CONF=PATH and exits 0 where the node is up (idle,
#           or running jobs); otherwise prints why not and exits 1.
#
# start exits 1 with the reason on standard error where Slurm cannot run
# here (not root, Slurm or munge not installed, a daemon that does not come
# up), and leaves the reason in the folder for status to tell.
set -u

dir=${PIXMEAN_SLURM_DIR:-/run/pixmean-slurm}
conf=$dir/slurm.conf
reason_file=$dir/reason
# munged wants its socket's folder open to all, and its key and seed in one
# that is not.
socket=$dir/socket/munge.socket
private=$dir/munge

fail() {
    echo "slurm_one_node.sh: $1" >&2
    if mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]; then
        echo "$1" >"$reason_file"
    fi
    exit 1
}

# The node's state as sinfo gives it (idle, mix, alloc, down*, ...), or
# nothing where the controller does not answer.
node_state() {
    [ -f "$conf" ] || return 0
    SLURM_CONF=$conf timeout 20 sinfo --noheader --Node --format=%t 2>/dev/null | head -n 1
}

node_is_up() {
    running "$dir/slurmctld.pid" slurmctld && running "$dir/slurmd.pid" slurmd || return 1
    case $(node_state) in
    idle | mix | alloc) return 0 ;;
    *) return 1 ;;
    esac
}

# True where the process whose id the file $1 holds is running and is the
# daemon $2, not a process that took its id after it. /proc tells any user,
# where kill -0 would fail on root's processes.
running() {
    [ -f "$1" ] && [ "$(cat "/proc/$(cat "$1")/comm" 2>/dev/null)" = "$2" ]
}

munge_answers() {
    munge --socket="$socket" --no-input 2>/dev/null | unmunge --socket="$socket" >/dev/null 2>&1
}

status() {
    if ! command -v sinfo >/dev/null 2>&1; then
        echo "Slurm is not installed (apt-get install slurm-wlm munge)"
        return 1
    fi
    if node_is_up; then
        echo "SLURM_CONF=$conf"
        return 0
    fi
    if [ -s "$reason_file" ]; then
        echo "the one-node Slurm did not start: $(cat "$reason_file")"
        return 1
    fi
    how="tests/slurm_one_node.sh start, as root, starts it"
    if [ ! -f "$conf" ]; then
        echo "no one-node Slurm has been started in $dir; $how"
        return 1
    fi
    # Asked before sinfo, which waits some 20 s for a controller that is
    # gone.
    for daemon in slurmctld slurmd; do
        if ! running "$dir/$daemon.pid" $daemon; then
            echo "the $daemon of the one-node Slurm in $dir is not running; $how"
            return 1
        fi
    done
    state=$(node_state)
    echo "the node of the one-node Slurm in $dir is ${state:-not known to sinfo}; $how"
    return 1
}

write_conf() {
    host=$(hostname -s) || fail "this machine has no host name"
    # NodeName=... CPUs=... Boards=... RealMemory=..., as slurmd finds them.
    node=$(slurmd -C 2>/dev/null | grep '^NodeName=') || fail "slurmd -C does not describe this machine"
    cat >"$conf.new" <<CONF || fail "cannot write $conf"
ClusterName=pixmean
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
# Many sites leave it so, and srun then needs --mpi=pmix for Open MPI.
MpiDefault=none
ProctrackType=proctrack/linuxproc
# Each task is bound to the CPUs it was given, so a test can see them.
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MailProg=/bin/true
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
$node State=UNKNOWN
PartitionName=one Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
    mv "$conf.new" "$conf" || fail "cannot write $conf"
}

start_munge() {
    if running "$private/munged.pid" munged && munge_answers; then
        return 0
    fi
    key=$private/munge.key
    if [ ! -s "$key" ]; then
        # munged takes a key only from a file its own user owns, so the
        # site's key, owned by the munge user, is copied.
        if [ -r /etc/munge/munge.key ]; then
            cp /etc/munge/munge.key "$key.new" || fail "cannot copy /etc/munge/munge.key"
        else
            dd if=/dev/urandom of="$key.new" bs=128 count=1 2>/dev/null || fail "cannot make a munge key"
        fi
        chmod 600 "$key.new" || fail "cannot keep the munge key in $private"
        mv "$key.new" "$key" || fail "cannot keep the munge key in $private"
    fi
    munged --socket="$socket" --key-file="$key" --pid-file="$private/munged.pid" \
        --seed-file="$private/munged.seed" --log-file="$dir/log/munged.log" ||
        fail "munged did not start (see $dir/log/munged.log)"
    tries=0
    until munge_answers; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "munged does not answer on $socket"
        sleep 0.1
    done
}

start() {
    [ "$(id -u)" = 0 ] || fail "only root can start this Slurm: its daemons run as root"
    for daemon in munged slurmctld slurmd; do
        command -v "$daemon" >/dev/null 2>&1 ||
            fail "$daemon is not installed (apt-get install slurm-wlm munge)"
    done
    for tool in munge unmunge sinfo srun sbatch; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (apt-get install slurm-wlm munge)"
    done
    if node_is_up; then
        echo "slurm_one_node.sh: Slurm is up already (SLURM_CONF=$conf)"
        return 0
    fi
    mkdir -p "$dir" "$dir/socket" "$private" "$dir/state" "$dir/spool" "$dir/log" || fail "cannot make $dir"
    chmod 755 "$dir" "$dir/socket" || fail "cannot set the modes of $dir"
    chmod 700 "$private" || fail "cannot set the modes of $dir"
    rm -f "$reason_file"
    start_munge
    # The controller and the node start afresh together, on this machine's
    # CPUs and memory as they are now.
    stop_daemon "$dir/slurmd.pid" slurmd || fail "an earlier slurmd does not stop"
    stop_daemon "$dir/slurmctld.pid" slurmctld || fail "an earlier slurmctld does not stop"
    write_conf
    export SLURM_CONF="$conf"
    # -c: jobs of an earlier run, whose daemons were killed, are forgotten
    # rather than waited for.
    slurmctld -c || fail "slurmctld did not start (see $dir/log/slurmctld.log)"
    slurmd -c || fail "slurmd did not start (see $dir/log/slurmd.log)"
    deadline=$(($(date +%s) + 60))
    # Another Slurm on this machine's ports would answer sinfo too.
    until running "$dir/slurmctld.pid" slurmctld && running "$dir/slurmd.pid" slurmd &&
        [ "$(node_state)" = idle ]; do
        for daemon in slurmctld slurmd; do
            # Each writes its pid file soon after it starts, and the file
            # stays behind where it then stops.
            if [ -f "$dir/$daemon.pid" ] && ! running "$dir/$daemon.pid" $daemon; then
                fail "$daemon stopped after it started (see $dir/log/$daemon.log)"
            fi
        done
        if [ "$(date +%s)" -ge "$deadline" ]; then
            fail "the node is not idle after 60 s (sinfo: $(node_state); see $dir/log)"
        fi
        sleep 1
    done
    echo "slurm_one_node.sh: one node up (SLURM_CONF=$conf)"
}

# Stops the daemon $2 whose id the file $1 holds, waiting up to 10 s for it
# to go, and removes the file.
stop_daemon() {
    if ! running "$1" "$2"; then
        rm -f "$1"
        return 0
    fi
    pid=$(cat "$1")
    kill "$pid" 2>/dev/null
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "slurm_one_node.sh: process $pid of $1 is still running" >&2
            return 1
        fi
        sleep 0.1
    done
    rm -f "$1"
}

stop() {
    stop_daemon "$dir/slurmd.pid" slurmd && stop_daemon "$dir/slurmctld.pid" slurmctld &&
        stop_daemon "$private/munged.pid" munged
}

case ${1:-start} in
start) start ;;
stop) stop ;;
status) status ;;
*)
    echo "usage: slurm_one_node.sh [start | stop | status]" >&2
    exit 2
    ;;
esac
