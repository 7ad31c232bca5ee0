#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer).
# Not part of the normal build or test run. Usage:
#   tests/fuzz/build.sh [build-dir]          (default: build-fuzz in the source tree)
#   build-fuzz/ntlm_challenge_fuzzer -max_total_time=300 build-fuzz/corpus-ntlm
#   build-fuzz/base64_decode_fuzzer -max_total_time=300 build-fuzz/corpus-base64
#   build-fuzz/socks_reply_fuzzer -max_total_time=300 build-fuzz/corpus-socks
#   build-fuzz/http_tunnel_reply_fuzzer -max_total_time=300 build-fuzz/corpus-http
#   build-fuzz/ehlo_reply_fuzzer -max_total_time=300 build-fuzz/corpus-ehlo
#   build-fuzz/autoconfig_fuzzer -max_total_time=300 build-fuzz/corpus-autoconfig
#   build-fuzz/dns_answer_fuzzer -max_total_time=300 build-fuzz/corpus-dns
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$src/build-fuzz}
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# The libraries get coverage instrumentation; only the targets link the fuzzer's main.
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DST_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san" >/dev/null
cmake --build "$out" --target smtp sasl mime net platform discover

for target in ntlm_challenge_fuzzer base64_decode_fuzzer socks_reply_fuzzer http_tunnel_reply_fuzzer \
    ehlo_reply_fuzzer; do
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $san -I"$src" \
        "$src/tests/fuzz/$target.cpp" "$out/smtp/libsmtp.a" "$out/net/libnet.a" "$out/sasl/libsasl.a" "$out/mime/libmime.a" "$out/platform/libplatform.a" \
        -lssl -lcrypto -lcares -pthread -o "$out/$target"
    mkdir -p "$out/corpus-${target%%_*}"
done
# Discovery's readers: the autoconfig file (libxml2) and the DNS answers (c-ares).
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $san -I"$src" "$src/tests/fuzz/autoconfig_fuzzer.cpp" \
    "$out/discover/libdiscover.a" $(pkg-config --libs libxml-2.0 libpsl) -o "$out/autoconfig_fuzzer"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $san -I"$src" "$src/tests/fuzz/dns_answer_fuzzer.cpp" \
    "$out/net/libnet.a" -lcares -o "$out/dns_answer_fuzzer"
mkdir -p "$out/corpus-autoconfig" "$out/corpus-dns"
echo "built the fuzz targets in $out"
