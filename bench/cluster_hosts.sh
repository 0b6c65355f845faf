#!/bin/sh
# cluster_hosts.sh NODES RATE MPIRUN ARGUMENT...
#
# Runs MPIRUN -n NODES ARGUMENT... with each rank on a host of its own: NODES
# network namespaces, 10.78.0.1 and on, each joined by a veth pair to a
# bridge in one more namespace, the switch. RATE (a tc rate, such as 1gbit;
# 0 for none) caps each veth both ways with a token bucket, so that every
# node's link carries at most RATE in and RATE out. The launcher runs on the
# first host and starts its daemons on the others through an agent that
# enters their network namespace (and nothing else, so that the cgroups
# under /sys/fs/cgroup stay in sight), as ssh would enter another machine;
# the ranks talk over TCP on the bridge alone. No rank is bound to a core,
# so that each keeps every CPU the job was given, as a node of its own would.
# Exits with the launcher's
# status, or 124 where the namespaces cannot be made.
set -u
nodes=$1
rate=$2
mpirun=$3
shift 3
prefix="pixmean-cluster-$$"
work=$(mktemp -d) || exit 124

cleanup() {
    i=0
    while [ "$i" -lt "$nodes" ]; do
        ip netns del "$prefix-$i" 2>/dev/null
        i=$((i + 1))
    done
    ip netns del "$prefix-switch" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

cannot() {
    echo "cluster_hosts.sh: cannot make the hosts: $1" >&2
    exit 124
}

for tool in ip nsenter unshare tc; do
    command -v "$tool" >/dev/null 2>&1 || cannot "no $tool"
done
ip netns add "$prefix-switch" 2>/dev/null || cannot "ip netns add refused"
in_switch() { ip netns exec "$prefix-switch" "$@"; }
in_switch ip link add bridge0 type bridge || cannot "no bridge"
in_switch ip link set bridge0 up || cannot "the bridge does not come up"
: >"$work/hosts"
i=0
while [ "$i" -lt "$nodes" ]; do
    host="$prefix-$i"
    ip netns add "$host" || cannot "ip netns add refused"
    ip netns exec "$host" ip link set lo up || cannot "no loopback in $host"
    in_switch ip link add "veth$i" type veth peer name eth0 netns "$host" || cannot "no veth pair"
    in_switch ip link set "veth$i" master bridge0 && in_switch ip link set "veth$i" up ||
        cannot "veth$i not on the bridge"
    ip netns exec "$host" ip addr add "10.78.0.$((i + 1))/24" dev eth0 || cannot "no address in $host"
    ip netns exec "$host" ip link set eth0 up || cannot "eth0 of $host does not come up"
    if [ "$rate" != 0 ]; then
        # A burst of 1 MB holds more than a tick's worth of bytes at 10 Gb/s.
        in_switch tc qdisc add dev "veth$i" root tbf rate "$rate" burst 1mb latency 100ms &&
            ip netns exec "$host" tc qdisc add dev eth0 root tbf rate "$rate" burst 1mb latency 100ms ||
            cannot "tc cannot cap the link of $host"
    fi
    printf '10.78.0.%d slots=1\n' $((i + 1)) >>"$work/hosts"
    i=$((i + 1))
done

# The launcher calls the agent as it would ssh: the host, then one command line.
cat >"$work/agent" <<AGENT
#!/bin/sh
host=\$1
shift
number=\${host##*.}
exec nsenter --net=/run/netns/$prefix-\$((number - 1)) unshare --uts sh -c "hostname $prefix-\$((number - 1)); \$*"
AGENT
chmod +x "$work/agent" || cannot "no agent"

nsenter --net="/run/netns/$prefix-0" unshare --uts sh -c 'hostname "$0"; exec "$@"' "$prefix-0" \
    "$mpirun" -n "$nodes" --bind-to none --hostfile "$work/hosts" --mca plm_rsh_agent "$work/agent" \
    --mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include 10.78.0.0/24 --mca oob_tcp_if_include 10.78.0.0/24 \
    "$@"
