#!/usr/bin/env bash
# Runs a command with an emulated box in the environment LUMATUNER_BOX_IP
# and LUMATUNER_BOX_ID; the box receives what box_rf.json beside this script
# describes and stops when the command ends. Without an address to put the
# box on, LUMATUNER_BOX_NONE says why instead.
#   with_box.sh LUMATUNER-BOX COMMAND...
#
# The box answers on an address of one of the host's interfaces (the first
# global one, or LUMATUNER_BOX_ADDR), which traffic from this host still
# reaches through loopback. Not on 127.x.y.z: under Wine a socket bound to
# an interface's address is tied to that interface, so the discovery
# sockets of the Windows library cannot reach a loopback-only address.
set -euo pipefail
box=$1
shift
if [ ! -x "$box" ]; then
  echo "with_box.sh: no box emulator at $box (build the default preset's lumatuner-box)" >&2
  exit 1
fi
addr=${LUMATUNER_BOX_ADDR:-$(ip -4 -o addr show scope global 2>/dev/null | awk '{sub(/\/.*/, "", $4); print $4; exit}')}
if [ -z "$addr" ]; then
  # The command runs all the same; its box tests skip and say why.
  LUMATUNER_BOX_NONE="the host has no global IPv4 address to put a box on" exec "$@"
fi
out=$(mktemp)
"$box" --ip "$addr" --rf "$(dirname "$0")/box_rf.json" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT
line=""
for _ in $(seq 100); do
  line=$(grep -m1 ' at ' "$out" || true)
  [ -n "$line" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$line" ]; then
  echo "with_box.sh: the box did not start" >&2
  exit 1
fi
# "box XXXXXXXX type N at A.B.C.D", perhaps with more after the address
read -r id ip <<<"$(echo "$line" | sed -E 's/^box ([0-9A-Fa-f]+) .* at ([0-9.]+).*/\1 \2/')"
echo "box $id at $ip"
LUMATUNER_BOX_IP=$ip LUMATUNER_BOX_ID=$id "$@"
