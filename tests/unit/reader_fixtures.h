// The reader's and player's own special sound files (beside the shared fixtures of
// tests/support), made with the ffmpeg command-line tool and cached, and the tool's own decode of
// any file to compare with.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"

namespace fixtures {

// The shared fixture cache; the reader's own special files sit beside the shared ones.
inline std::string Dir() {
    static const std::string dir = [] {
        std::string d = tvtest::FixtureDir();
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A tool's standard output; empty when it failed.
inline std::string Run(const std::vector<std::string>& argv) {
    tvtest::ProcessResult r = tvtest::RunProcess(argv, 60000, tvtest::ProcessOutput::StdoutOnly);
    return r.exitCode == 0 ? r.output : "";
}

// Makes `name` with `ffmpeg ARGS OUTPUT` unless it is cached; parallel tests may race, so the
// file is written under a private name and renamed into place. Empty when ffmpeg failed.
inline std::string Make(const std::string& name, const std::string& args) {
    // The recipe is part of the name, so a changed recipe makes a new file.
    size_t dot = name.rfind('.');
    std::string ext = name.substr(dot);
    char key[20];
    std::snprintf(key, sizeof key, "-%016zx", std::hash<std::string>()(args));
    std::string path = Dir() + "/reader_" + name.substr(0, dot) + key + ext;
    if (Exists(path)) return path;
    std::string tmp = Dir() + "/.tmp-" + std::to_string(getpid()) + ext;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    argv.push_back(tmp);
    Run(argv);
    if (!Exists(tmp) || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "";
    }
    return path;
}

inline std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = Dir() + "/reader_" + name;
    if (Exists(path)) return path;
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::rename(tmp.c_str(), path.c_str());
    return path;
}

using tvtest::CliDecode;

// ffprobe's container duration in microseconds, or -1.
inline long long CliDurationUs(const std::string& path) {
    std::string s =
        Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    if (s.empty() || s[0] == 'N') return -1;
    return static_cast<long long>(std::stod(s) * 1000000.0 + 0.5);
}

inline long long CliBitRate(const std::string& path) {
    std::string s =
        Run({"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", path});
    if (s.empty() || s[0] == 'N') return 0;
    return std::stoll(s);
}

// A tone of `seconds` at `rate` Hz with `channels` channels, encoded by `codec` ("pcm_s16le",
// "libmp3lame", ...) into `name`, whose extension chooses the container.
inline std::string Tone(const std::string& name, const std::string& codec, int rate, int channels,
                        double seconds, int hz = 440, const std::string& extra = "") {
    return Make(name, "-f lavfi -i sine=f=" + std::to_string(hz) + ":r=" + std::to_string(rate) +
                          ":d=" + std::to_string(seconds) + " -ac " + std::to_string(channels) +
                          " -c:a " + codec + " " + extra);
}

// A copy of a FLAC-in-Matroska file whose middle frame has lost its sync code, so the decoder
// refuses that packet.
inline std::string CorruptMiddleFlacFrame(const std::string& clean) {
    std::ifstream in(clean, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> syncs;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 0xFF &&
            static_cast<unsigned char>(bytes[i + 1]) == 0xF8) {
            syncs.push_back(i);
        }
    }
    if (syncs.size() < 4) return "";
    size_t at = syncs[syncs.size() / 2];
    bytes[at] = 0;
    bytes[at + 1] = 0;
    std::string name = clean.substr(clean.rfind('/') + 1);
    return Write("corrupt-" + name, bytes);
}

// A WAV file whose format tag names no codec that FFmpeg decodes.
inline std::string UnknownCodecWav() {
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return s;
    };
    std::string data(8000, '\0');
    std::string fmt = le(0x3412, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
    std::string body = "WAVE" + std::string("fmt ") + le(static_cast<uint32_t>(fmt.size()), 4) +
                       fmt + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
    return Write("unknown-codec.wav", "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body);
}

}  // namespace fixtures
