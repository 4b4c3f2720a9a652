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
  "$ROOT/platform/tovra-network/src/budget.cpp"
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

# Seeds (sementes/, which CTest replays too): a handshake followed by a
# frame, and a few valid frames.
cp "$ROOT"/fuzz/brisel/sementes/* "$WORK/corpus/"

"$WORK/brisel_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$WORK/" "$WORK/corpus"
echo "fuzz run finished: $WORK"
