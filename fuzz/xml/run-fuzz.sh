#!/usr/bin/env bash
# Builds one XML fuzz target with clang and libFuzzer (the libraries it
# reaches instrumented too) and runs it for a bounded time.
#   fuzz/xml/run-fuzz.sh autorizar|respostas|notafiscal|importaxml [seconds] [work dir]
# The clang build lives in build-fuzz/ (TOVRA_FUZZ_BUILD moves it) and is
# reused. Needs clang and libclang-rt-14-dev (installed here when missing).
# Crashes are left in the work dir.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TARGET=${1:?"alvo: autorizar, respostas, notafiscal ou importaxml"}
SECONDS_TO_RUN=${2:-60}
WORK=${3:-$(mktemp -d "/tmp/$TARGET-fuzz-XXXXXX")}
BUILD=${TOVRA_FUZZ_BUILD:-$ROOT/build-fuzz}
"$ROOT/scripts/install-deps" --fuzz
mkdir -p "$WORK/corpus"

if [ ! -f "$BUILD/build.ninja" ]; then
  FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVRA_FUZZ=ON -DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null
fi
ninja -C "$BUILD" "${TARGET}_fuzz"

# Seeds: the sample notes of the tests for the notes; the answers and the
# structured notes are written by the targets themselves.
cp "$ROOT"/tests/platform/lumo-erp/sefaz/notas/*.xml "$WORK/corpus/"
export TOVRA_FUZZ_SEMENTES="$WORK/corpus"
export TOVRA_FUZZ_NOTA="$ROOT/tests/platform/lumo-erp/sefaz/notas/nfe-homologacao.xml"
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/xml/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

"$BUILD/fuzz/xml/${TARGET}_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$WORK/" "$WORK/corpus"
echo "fuzz run finished: $WORK"
