#!/usr/bin/env bash
# Fails unless the shared library exports exactly the API of the header:
# every function declared in its C part under its plain name, the
# channel-list and scan functions of its C++ part under their decorated
# names, and nothing else.
#   check_exports.sh LIBRARY HEADER
set -euo pipefail
lib=$1
header=$2

# Function names declared with LUMATUNER_API, from the header with its
# comments and line breaks taken out.
declared() {
  grep -v '^#define LUMATUNER_API' "$header" | tr '\n' ' ' | sed -e 's|/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/||g' |
    grep -oE 'LUMATUNER_API [^;(]*\(' | sed -E 's/\($//; s/.*[^A-Za-z0-9_]//'
}
cplusplus_line=$(grep -n '^#ifdef __cplusplus' "$header" | sed -n 2p | cut -d: -f1)
c_part=$(head -n "$cplusplus_line" "$header")
plain_want=$(header=<(echo "$c_part") declared | sort -u)
decorated_want=$(header=<(tail -n +"$cplusplus_line" "$2") declared | sort -u)

syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
plain_have=$(echo "$syms" | grep -v '^_Z' || true)
decorated_have=$(echo "$syms" | grep '^_Z' || true)
# The name of a decorated C++ function, without its parameters.
decorated_names=$(echo "$decorated_have" | c++filt | sed -E 's/\(.*//' | sort -u)

fail=0
report() {
  if [ -n "$2" ]; then
    echo "$1:"; echo "$2" | sed 's/^/  /'; fail=1
  fi
}
report "declared but not exported" "$(comm -23 <(echo "$plain_want") <(echo "$plain_have"))"
report "exported but not declared" "$(comm -13 <(echo "$plain_want") <(echo "$plain_have"))"
report "C++ functions not exported decorated" "$(comm -23 <(echo "$decorated_want") <(echo "$decorated_names"))"
report "decorated exports not in the header" "$(comm -13 <(echo "$decorated_want") <(echo "$decorated_names"))"
if [ "$(echo "$decorated_have" | grep -c .)" -ne "$(echo "$decorated_want" | grep -c .)" ]; then
  report "more than one decorated export of a name" "$decorated_have"
fi
[ "$fail" -eq 0 ] || exit 1
echo "$(echo "$plain_have" | grep -c .) plain and $(echo "$decorated_have" | grep -c .) decorated exports, exactly the header's"
