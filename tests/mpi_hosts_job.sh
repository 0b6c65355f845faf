#!/bin/sh
# mpi_hosts_job.sh MPIEXEC ARGUMENT...
#
# Runs MPIEXEC -n 3 ARGUMENT... with each rank on a host of its own: three
# network namespaces on a bridge, 10.77.0.1 to 10.77.0.3, each with its own
# host name. The launcher runs in the first and starts its daemons in the
# others through an agent that enters their namespace, as ssh would enter
# another machine; the ranks talk over TCP on the bridge alone. Exits with the
# launcher's status, or 77 where the namespaces cannot be made. No rank is
# bound: each runs on the CPUs the script was started on.
set -u
mpiexec=$1
shift
prefix="pixmean-$$"
work=$(mktemp -d) || exit 77

cleanup() {
    for i in 0 1 2; do
        ip netns del "$prefix-$i" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

cannot() {
    echo "cannot make network namespaces: $1" >&2
    exit 77
}

for tool in ip unshare; do
    command -v "$tool" >/dev/null 2>&1 || cannot "no $tool"
done
for i in 0 1 2; do
    ip netns add "$prefix-$i" 2>/dev/null || cannot "ip netns add refused"
    ip netns exec "$prefix-$i" ip link set lo up || cannot "no loopback in $prefix-$i"
done
in_head() { ip netns exec "$prefix-0" "$@"; }
in_head ip link add bridge0 type bridge || cannot "no bridge"
in_head ip addr add 10.77.0.1/24 dev bridge0 || cannot "no address for the bridge"
in_head ip link set bridge0 up || cannot "the bridge does not come up"
printf '10.77.0.1 slots=1\n' >"$work/hosts"
for i in 1 2; do
    in_head ip link add "veth$i" type veth peer name eth0 netns "$prefix-$i" || cannot "no veth pair"
    in_head ip link set "veth$i" master bridge0 && in_head ip link set "veth$i" up || cannot "veth$i not on the bridge"
    ip netns exec "$prefix-$i" ip addr add "10.77.0.$((i + 1))/24" dev eth0 || cannot "no address in $prefix-$i"
    ip netns exec "$prefix-$i" ip link set eth0 up || cannot "eth0 of $prefix-$i does not come up"
    printf '10.77.0.%d slots=1\n' $((i + 1)) >>"$work/hosts"
done

# The launcher calls the agent as it would ssh: the host, then one command line.
cat >"$work/agent" <<AGENT
#!/bin/sh
host=\$1
shift
case \$host in
10.77.0.2) namespace=$prefix-1 ;;
10.77.0.3) namespace=$prefix-2 ;;
*) echo "no host \$host" >&2; exit 1 ;;
esac
exec ip netns exec "\$namespace" unshare --uts sh -c "hostname \$namespace; \$*"
AGENT
chmod +x "$work/agent" || cannot "no agent"

in_head unshare --uts sh -c 'hostname "$0"; exec "$@"' "$prefix-0" \
    "$mpiexec" -q -n 3 --bind-to none --hostfile "$work/hosts" --mca plm_rsh_agent "$work/agent" \
    --mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include 10.77.0.0/24 --mca oob_tcp_if_include 10.77.0.0/24 \
    "$@"
