#!/usr/bin/env bash
# Fails when the shared library exports anything but the API: plain
# lumatuner_* names, plus the channel-list and scan functions under their
# C++ (decorated) names.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
bad=$(echo "$syms" | grep -v -E '^lumatuner_[a-z0-9_]+$|^_Z[0-9]+(lumatuner_channel_[a-z_]+|channelscan_execute_(single|all))' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; echo "$bad"; exit 1
fi
plain_channel=$(echo "$syms" | grep -E '^(lumatuner_channel_|channelscan_)' || true)
if [ -n "$plain_channel" ]; then
  echo "channel functions exported with plain names:"; echo "$plain_channel"; exit 1
fi
echo "$(echo "$syms" | wc -l) exports, all API"
