#!/usr/bin/env bash
# Checks that no library of the system calls into a layer above it: every symbol that a
# library leaves undefined must not be one that a library above it defines.
#   check_layers.sh LIB...   the static libraries from the lowest layer up; the two
#                            libraries of one layer may be given as "A:B"
set -euo pipefail
layers=("$@")
status=0
defined() { nm --defined-only "$@" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u; }
for ((i = 0; i < ${#layers[@]}; i++)); do
  IFS=: read -r -a own <<<"${layers[i]}"
  above=()
  for ((j = i + 1; j < ${#layers[@]}; j++)); do
    IFS=: read -r -a more <<<"${layers[j]}"
    above+=("${more[@]}")
  done
  # Libraries that share a layer stand side by side: neither may call the other.
  for lib in "${own[@]}"; do
    others=("${above[@]}")
    for peer in "${own[@]}"; do [ "$peer" != "$lib" ] && others+=("$peer"); done
    [ ${#others[@]} -eq 0 ] && continue
    calls=$(comm -12 <(nm -u "$lib" | awk '{print $2}' | sort -u) <(defined "${others[@]}"))
    if [ -n "$calls" ]; then
      echo "$(basename "$lib") calls against the order of the layers:"
      c++filt <<<"$calls" | sed 's/^/  /'
      status=1
    fi
  done
done
exit $status
