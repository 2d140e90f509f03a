#!/bin/sh
# The reference run of bench_datapath_throughput: nbdkit serves the same
# image over loopback TCP and nbdcopy reads all of it with DEPTH requests of
# 64 KiB in flight on one connection, both placed as the benchmark places its
# client (nbdkit) and its peer (nbdcopy).
#
# Usage: nbd_reference.sh IMAGE DEPTH PLACEMENT CPU_PEER CPU_SERVER
#   PLACEMENT: one (both on CPU_PEER), two (nbdcopy on CPU_PEER, nbdkit on
#   CPU_SERVER) or any (unpinned).
# Prints one line: bytes seconds server-cpu-seconds
# Needs the Debian packages nbdkit and libnbd-bin.
set -eu
image=$1 depth=$2 placement=$3 cpuPeer=$4 cpuServer=$5

case $placement in
    one) pinServer="taskset -c $cpuPeer"; pinPeer="taskset -c $cpuPeer" ;;
    two) pinServer="taskset -c $cpuServer"; pinPeer="taskset -c $cpuPeer" ;;
    *) pinServer=""; pinPeer="" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
$pinServer nbdkit -f --exit-with-parent -i 127.0.0.1 -p "$port" -P "$work/pid" file "$image" &
server=$!
tries=0
while [ ! -s "$work/pid" ]; do
    tries=$((tries + 1))
    [ $tries -lt 500 ] || { echo "nbdkit did not start" >&2; kill $server; exit 1; }
    sleep 0.01
done

# The image is sparse: without --no-extents nbdcopy would skip its holes.
start=$(date +%s.%N)
$pinPeer nbdcopy --no-extents --connections=1 --requests="$depth" --request-size=65536 \
    "nbd://127.0.0.1:$port" null:
end=$(date +%s.%N)

ticks=$(getconf CLK_TCK)
# The process line counts the threads that have ended too.
cpu=$(awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' /proc/$server/stat)
kill $server
wait $server 2>/dev/null || true
bytes=$(stat -c %s "$image")
echo "$bytes $(echo "$end - $start" | bc -l) $cpu"
