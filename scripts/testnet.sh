#!/usr/bin/env bash
# Test hosts in network namespaces, for tests and for trying the programs by
# hand without a single packet reaching the machine's own network.
#
#   testnet.sh up <prefix> <count> [subnet]
#       Creates <count> hosts <prefix>-h1 … <prefix>-h<count>, each with its
#       loopback up and an interface eth0 at <subnet>.<i>/24 (subnet default
#       10.77.0), all joined by a bridge inside a switch namespace
#       <prefix>-sw. Nothing is connected to the machine's own namespace and
#       no host has a default route. Prints one line per host:
#       "<namespace> <address>".
#   testnet.sh down <prefix>
#       Removes every namespace that `up` made for <prefix>.
#   testnet.sh prefix
#       Prints a prefix no other run uses, for parallel tests.
#
# Run a program on a host with: ip netns exec <prefix>-h1 <program> …
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
set -Eeuo pipefail

usage() {
  sed -n '2,18p' "$0" >&2
  exit 2
}

check_prefix() {
  [[ "$1" =~ ^[A-Za-z0-9_.]{1,40}$ ]] || { echo "testnet: bad prefix '$1'" >&2; exit 2; }
}

namespaces_of() {
  ip netns list | awk '{print $1}' | grep -E "^$1-(h[0-9]+|sw)$" || true
}

down() {
  check_prefix "$1"
  local ns
  for ns in $(namespaces_of "$1"); do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

# The first `ip netns add` on a machine sets up /run/netns; concurrent first
# calls can race there, so a failure is retried once.
add_namespace() {
  ip netns add "$1" 2>/dev/null || { sleep 0.2; ip netns add "$1"; }
  ip -n "$1" link set lo up
}

up() {
  local prefix=$1 count=$2 subnet=${3:-10.77.0}
  check_prefix "$prefix"
  [[ "$count" =~ ^[0-9]+$ ]] && (( count >= 1 && count <= 250 )) || { echo "testnet: count must be 1 to 250" >&2; exit 2; }
  [[ "$subnet" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || { echo "testnet: subnet must look like 10.77.0" >&2; exit 2; }
  [[ -z "$(namespaces_of "$prefix")" ]] || { echo "testnet: prefix '$prefix' is in use" >&2; exit 1; }

  trap 'down "$prefix"' ERR
  local switch="$prefix-sw"
  add_namespace "$switch"
  ip -n "$switch" link add br0 type bridge
  ip -n "$switch" link set br0 up
  local i host lines=()
  for (( i = 1; i <= count; i++ )); do
    host="$prefix-h$i"
    add_namespace "$host"
    # Both ends are made inside the namespaces, so names never meet those of
    # other runs or of the machine.
    ip -n "$switch" link add "p$i" type veth peer name eth0 netns "$host"
    ip -n "$switch" link set "p$i" master br0
    ip -n "$switch" link set "p$i" up
    ip -n "$host" addr add "$subnet.$i/24" brd + dev eth0
    ip -n "$host" link set eth0 up
    lines+=("$host $subnet.$i")
  done
  trap - ERR
  printf '%s\n' "${lines[@]}"
}

case "${1:-}" in
  up) [[ $# -ge 3 && $# -le 4 ]] || usage; up "$2" "$3" "${4:-}" ;;
  down) [[ $# -eq 2 ]] || usage; down "$2" ;;
  prefix) [[ $# -eq 1 ]] || usage; printf 'qn%s%04x\n' "$$" "$RANDOM" ;;
  *) usage ;;
esac
