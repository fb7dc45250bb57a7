// The audio file reader on arbitrary bytes as a file: open, the facts, decode to the end, seek and
// decode again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "playback/audio_file_reader.h"

namespace {
constexpr int kMaxPackets = 4000;  // a file may hold hours of audio; the fuzzer needs none of it

const std::string& InputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/tonvela-fuzz-reader-" + std::to_string(getpid());
    }();
    return path;
}

void DecodeSome(MediaFile* reader) {
    for (int i = 0; i < kMaxPackets; ++i) {
        uint8_t* data = nullptr;
        int32_t bytes = -1;
        if (ReaderDecodePacket(reader, &data, &bytes) <= 0) break;
        if (bytes < 0 || bytes > kReaderBufferBytes || (bytes > 0 && !data)) std::abort();
        int32_t channels = 0, format = -1;
        ReaderGetInfo(reader, nullptr, nullptr, &channels, nullptr, &format);
        int32_t frame = channels * SampleFormatBytes(format);
        if (bytes > 0 && frame > 0 && bytes % frame != 0) std::abort();  // whole frames only
        volatile uint8_t sink = bytes > 0 ? data[bytes - 1] : 0;         // the data is really there
        (void)sink;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    MediaFile* reader = nullptr;
    if (ReaderOpen(&reader, path.c_str()) == 1) {
        int32_t bitRate, rate, channels, ms, format;
        ReaderGetInfo(reader, &bitRate, &rate, &channels, &ms, &format);
        DecodeSome(reader);
        ReaderSeek(reader, size > 0 ? (data[0] % 11) / 10.0f : 0.5f);
        DecodeSome(reader);
    }
    ReaderFree(reader);
    return 0;
}
