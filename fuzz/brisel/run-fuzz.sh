#!/usr/bin/env bash
# Builds the Brisel decoder fuzz target with clang and libFuzzer and runs it
# for a bounded time.
#   fuzz/brisel/run-fuzz.sh [seconds] [work dir]
# Needs clang and libclang-rt-14-dev (installed here when missing). Crashes
# are left in the work dir.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
"$ROOT/scripts/install-deps" --fuzz
SECONDS_TO_RUN=${1:-60}
WORK=${2:-$(mktemp -d /tmp/brisel-fuzz-XXXXXX)}
mkdir -p "$WORK/corpus"
CXX=${CXX:-clang++}

# The decoder needs only these sources; compiled here so that the fuzzer
# is instrumented through and through.
SOURCES=(
  "$ROOT/fuzz/brisel/brisel_fuzz.cpp"
  "$ROOT/platform/tovra-network/src/wire.cpp"
  "$ROOT/platform/tovra-network/src/codec.cpp"
  "$ROOT/platform/tovra-network/src/notafiscal.cpp"
  "$ROOT/platform/tovra-network/src/operations.cpp"
  "$ROOT/platform/tovra-network/src/stream.cpp"
  "$ROOT/platform/tovra-core/src/cnpj.cpp"
  "$ROOT/platform/lumo-core/src/fatal.cpp"
)
INCLUDES=(
  -I"$ROOT/platform/tovra-network/include" -I"$ROOT/platform/tovra-core/include"
  -I"$ROOT/platform/lumo-core/include" -I"$ROOT/platform/lumo-erp/include"
)
"$CXX" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DASIO_STANDALONE \
  "${INCLUDES[@]}" $(pkg-config --cflags Qt5Core) -fPIC "${SOURCES[@]}" \
  $(pkg-config --libs Qt5Core) -lpthread -o "$WORK/brisel_fuzz"

# Seeds: a handshake followed by a few valid frames.
printf 'BRSL\0\0\0\x11\0\0\0\x04\0\x1a\0\x7e\0\0\0\0' > "$WORK/corpus/recuperaempresas"
printf '\0\0\0\x0e\0\x01\0\x65\0\0\x0a\x35\x2a\x8f\x0b\x05\0\0\0\x02ab' > "$WORK/corpus/consulta"
printf '\0\0\0\x04\0\x31\0\x2e\x07\xeb\x02\x1c' > "$WORK/corpus/data"

"$WORK/brisel_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$WORK/" "$WORK/corpus"
echo "fuzz run finished: $WORK"
