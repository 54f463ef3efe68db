#!/usr/bin/env bash
# What the library costs: flash at -Os for Cortex-M0+ and Cortex-M3 (the
# size probe linked with encoder, decoder or both, less the empty probe),
# the RAM of its objects and their deepest stack, and host instructions per
# frame (callgrind, the difference between N and 2N frames).
#   device/measure/measure.sh [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dev=$here/..
out=${1:-$(mktemp -d)}
mkdir -p "$out"
src=("$dev"/src/*.c)

flash() { # cpu crc_table encode decode
  local elf=$out/probe-$1-$2-$3$4.elf
  arm-none-eabi-gcc -mcpu="$1" -mthumb -Os -std=c99 -ffreestanding -fno-tree-loop-distribute-patterns \
    -ffunction-sections -fdata-sections -DCRD_CRC_TABLE="$2" -DPROBE_ENCODE="$3" -DPROBE_DECODE="$4" \
    -I"$dev/include" "$here/size_probe.c" "${src[@]}" -nostdlib -Wl,--gc-sections -lgcc -o "$elf"
  arm-none-eabi-size -A "$elf" | awk '$1 == ".text" || $1 == ".rodata" { s += $2 } END { print s }'
}

echo "| core | CRC | encoder | decoder | both |"
echo "|---|---|---|---|---|"
for cpu in cortex-m0plus cortex-m3; do
  for table in 0 1; do
    base=$(flash $cpu $table 0 0)
    enc=$(( $(flash $cpu $table 1 0) - base ))
    dec=$(( $(flash $cpu $table 0 1) - base ))
    both=$(( $(flash $cpu $table 1 1) - base ))
    echo "| $cpu | $([ $table = 1 ] && echo table || echo table-free) | $enc B | $dec B | $both B |"
  done
done

echo
echo "RAM (Cortex-M3): no static data; the objects the caller places, and each function's own stack:"
cat >"$out/sizes.c" <<'C'
#include "creader_device.h"
char crd_encoder_bytes[sizeof(crd_encoder)], crd_decoder_bytes[sizeof(crd_decoder)];
C
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -fno-common -I"$dev/include" -c "$out/sizes.c" -o "$out/sizes.o"
arm-none-eabi-nm -S "$out/sizes.o" | while read -r _ size _ name; do echo "  sizeof(${name%_bytes}) = $((16#$size)) B"; done
( cd "$out" && for f in "${src[@]}"; do
    arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -std=c99 -fstack-usage -I"$dev/include" -c "$f"; done )
echo "stack per function (bytes):"
cat "$out"/*.su | awk '{ printf "  %s %s\n", $1, $2 }' | sed 's|.*/||' | sort -k2 -n -r | head -n 8

echo
echo "Host instructions per frame (x86-64, -O2, callgrind; N = 2000 vs 4000 frames):"
echo "| CRC | operation | 16 B | 1 KiB |"
echo "|---|---|---|---|"
for table in 0 1; do
  cc -O2 -std=c99 -DCRD_CRC_TABLE=$table -I"$dev/include" "$here/cycles_probe.c" "${src[@]}" -o "$out/cycles_probe"
  for mode in encode encode_cb decode; do
    row="| $([ $table = 1 ] && echo table || echo table-free) | $mode |"
    for size in 16 1024; do
      ir() {
        valgrind --tool=callgrind --callgrind-out-file="$out/cg.$mode.$size.$1" "$out/cycles_probe" "$mode" "$size" "$1" \
          2>&1 | awk '/Collected/ { print $4 }'
      }
      a=$(ir 2000); b=$(ir 4000)
      row="$row $(( (b - a) / 2000 )) |"
    done
    echo "$row"
  done
done
