// Throughput of the MIME encoders next to OpenSSL's Base64 and glibc's iconv on the same input,
// in the same run. Compare the ratios, not the absolute figures.

#include "mime/charsets.h"
#include "mime/encodings.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <iconv.h>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// Each generated input is 1 << 20 = 1,048,576 bytes; kFileSize is 20 such buffers, so the file
// benchmarks write and encode exactly 20 whole copies.
constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kFileSize = 20 << 20;

// Built once, on first call, from a fixed seed, so every benchmark and every run sees the same
// bytes; each byte keeps the low 8 bits of one 32-bit draw.
const std::string& RandomBuffer() {
    static const std::string data = [] {
        std::mt19937 rng(1);
        std::string s(kBufferSize, '\0');
        for (char& c : s)
            c = static_cast<char>(rng());
        return s;
    }();
    return data;
}

// Mail-like Windows-1251 text: Cyrillic words, spaces, punctuation and line breaks.
const std::string& CyrillicText() {
    // Words of 2 to 10 letters in 0xC0..0xFF (0xC0 plus a draw mod 64), each followed by CR LF
    // when a draw is divisible by 12, else ", " when a second draw is divisible by 8, else a
    // space; the final resize cuts the text to exactly kBufferSize, possibly mid-word or between
    // CR and LF.
    static const std::string data = [] {
        std::mt19937 rng(2);
        std::string s;
        while (s.size() < kBufferSize) {
            const std::size_t word = 2 + rng() % 9;
            for (std::size_t i = 0; i < word; ++i)
                s += static_cast<char>(0xC0 + rng() % 64);
            s += (rng() % 12 == 0) ? "\r\n" : (rng() % 8 == 0) ? ", " : " ";
        }
        s.resize(kBufferSize);
        return s;
    }();
    return data;
}

void EvpEncode(const std::string& in, std::string& out) {
    // Four output bytes per started 3-byte group, plus one for the NUL that EVP_EncodeBlock
    // appends: 1,048,576 bytes give 349,526 groups, so 1,398,105 bytes; after the first call the
    // size stays the same.
    out.resize(4 * ((in.size() + 2) / 3) + 1);
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(in.data()),
                                             static_cast<int>(in.size())));
}

// ---- Base64 of a buffer -----------------------------------------------------------------------

void BM_Base64Encode(benchmark::State& state) {
    const std::string& in = RandomBuffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(mime::Base64Encode(in));
    // Throughput counts input bytes, so encoders with different output sizes compare on the same
    // basis.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Encode_OpenSslEvpEncodeBlock(benchmark::State& state) {
    const std::string& in = RandomBuffer();
    std::string out;
    for (auto _ : state)
        EvpEncode(in, out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Encode_OpenSslEvpEncodeBlock);

// ---- quoted-printable body loop ---------------------------------------------------------------

void BM_QpBodyLoop(benchmark::State& state) {
    const std::string& text = CyrillicText();
    for (auto _ : state) {
        // Positions are 1-based: the loop starts at 1 and runs while pos <= size, relying on
        // QpEncodeNext to move pos forward on each call; only the total output length is kept.
        std::size_t pos = 1, total = 0;
        while (pos <= text.size())
            total += mime::QpEncodeNext(text, 75, {}, false, pos, true, 0, false).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QpBodyLoop);

// OpenSSL Base64 on the same Cyrillic text, a reference figure for the quoted-printable loop
// rather than an equivalent encoding.
void BM_QpBodyLoop_OpenSslEvpEncodeBlockSameInput(benchmark::State& state) {
    const std::string& text = CyrillicText();
    std::string out;
    for (auto _ : state)
        EvpEncode(text, out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QpBodyLoop_OpenSslEvpEncodeBlockSameInput);

// ---- Base64 stream chunks over a buffered file ------------------------------------------------

class AttachmentFile {
public:
    // The process id in the name keeps concurrent runs apart; the loop writes kFileSize /
    // kBufferSize = 20 copies of the random buffer.
    AttachmentFile() {
        path_ = std::filesystem::temp_directory_path() /
                ("st_bench_attachment_" + std::to_string(::getpid()));
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t done = 0; done < kFileSize; done += kBufferSize)
            out << RandomBuffer();
    }
    ~AttachmentFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Created on first use by the file benchmark and removed by its destructor at program exit.
const AttachmentFile& Attachment() {
    static const AttachmentFile file;
    return file;
}

void BM_Base64EncodeStreamChunk_20MBFile(benchmark::State& state) {
    const auto& path = Attachment().Path();
    for (auto _ : state) {
        // pubsetbuf comes before open so the stream reads through this 4096-byte buffer; the
        // stream is reopened every iteration, so each pass reads the whole file from its start.
        char buffer[4096]; // as the client opens attachments
        std::ifstream in;
        in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
        in.open(path, std::ios::binary);
        std::size_t total = 0;
        // Runs until Base64EncodeStreamChunk clears more at the end of the stream.
        for (bool more = true; more;)
            total += mime::Base64EncodeStreamChunk(in, more).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Base64EncodeStreamChunk_20MBFile)->Unit(benchmark::kMillisecond);

void BM_Base64EncodeStreamChunk_OpenSslEvpEncodeBlock20MBInMemory(benchmark::State& state) {
    // The 20 MB copy is assembled before the timed loop, so only the encoding is measured.
    std::string data;
    for (std::size_t done = 0; done < kFileSize; done += kBufferSize)
        data += RandomBuffer();
    std::string out;
    for (auto _ : state)
        EvpEncode(data, out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Base64EncodeStreamChunk_OpenSslEvpEncodeBlock20MBInMemory)
    ->Unit(benchmark::kMillisecond);

// ---- code page conversion ---------------------------------------------------------------------

void BM_ConvertCodePage1251ToUtf8(benchmark::State& state) {
    const std::string& text = CyrillicText();
    for (auto _ : state)
        benchmark::DoNotOptimize(mime::ConvertCodePage(text, 1251, 65001));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConvertCodePage1251ToUtf8);

void BM_ConvertCodePage1251ToUtf8_Iconv(benchmark::State& state) {
    const std::string& text = CyrillicText();
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    // Three bytes per input byte is enough: every Windows-1251 character is at most three bytes in
    // UTF-8.
    std::string out(text.size() * 3, '\0');
    for (auto _ : state) {
        // Resets the conversion state so each pass starts fresh.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(text.data());
        std::size_t srcLeft = text.size();
        char* dst = out.data();
        std::size_t dstLeft = out.size();
        iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        benchmark::DoNotOptimize(dst);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConvertCodePage1251ToUtf8_Iconv);

} // namespace

// Supplies main, which runs the registered benchmarks and parses the library's command-line flags.
BENCHMARK_MAIN();
