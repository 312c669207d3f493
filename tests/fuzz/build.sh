#!/usr/bin/env bash
# Builds the screen-model fuzz target with clang, libFuzzer, ASan and UBSan
# (Debian's clang and libclang-rt-14-dev), apart from the normal gcc build.
# clang 14 hides std::expected behind its older concepts level; raising the
# macro is enough for the declarations this target includes.
# Usage: tests/fuzz/build.sh OUT_DIR; then run OUT_DIR/screen_model_fuzz
# CORPUS_DIR -max_total_time=600 (seeds: internal/sessionhost/testdata).
# FUZZ_DEFINES=-DTAVRIN_FUZZ_ROUND_TRIP FUZZ_SUFFIX=_rt builds the variant
# that also checks every repaint.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: build.sh OUT_DIR}
mkdir -p "$out"
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$top" -I/usr/include)
clang++ "${flags[@]}" ${FUZZ_DEFINES:-} -o "$out/screen_model_fuzz${FUZZ_SUFFIX:-}" \
  "$top/tests/fuzz/screen_model_fuzz.cpp" \
  "$top/internal/sessionhost/unicode_width.cpp" \
  "$top/internal/sessionhost/vt_filter.cpp" \
  "$top/internal/sessionhost/screen_grid.cpp" \
  "$top/internal/sessionhost/screen_model.cpp" \
  "$top/tests/fuzz/text_shim.cpp" \
  /usr/lib/x86_64-linux-gnu/libvterm.a
echo "built $out/screen_model_fuzz${FUZZ_SUFFIX:-}"
