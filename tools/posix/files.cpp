/*
 * Answers questions about paths on POSIX systems: whether a sound file can be read or a recording
 * written, how large a file is, and where the rig script of a build tree lies. The two checks ask
 * the file system first and convert the path to UTF-16 last, so path16 is for use only after
 * kExitOk. On failure they print the reason themselves and return the exit code. No descriptor
 * stays open and no state is kept between calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "cli.h"

namespace cli {

int CheckReadable(const std::string& path, std::u16string* path16) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Err("cannot read " + path + ": " + std::strerror(errno) +
            ". Check the path (relative paths start in the current folder).");
        return kExitFile;
    }
    if (S_ISDIR(st.st_mode)) {
        Err("cannot play " + path + ": it is a folder, not a sound file");
        return kExitFile;
    }
    // Opening the file tests the permissions for real; stat above succeeds even on a file this
    // user may not read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Err("cannot read " + path + ": " + std::strerror(errno) + ". Check its permissions.");
        return kExitFile;
    }
    close(fd);
    if (!Utf8ToUtf16(path, path16)) {
        Err("cannot pass " + path + " to the library: the path is not valid UTF-8");
        return kExitFile;
    }
    return kExitOk;
}

int CheckWritable(const std::string& path, std::u16string* path16, bool* existed) {
    struct stat st;
    *existed = stat(path.c_str(), &st) == 0;
    if (*existed && S_ISDIR(st.st_mode)) {
        Err("cannot record into " + path + ": it is a folder; name a file such as " + path +
            "/recording.mp3");
        return kExitFile;
    }
    // The folder part decides where a new file would go: "take.mp3" gives ".", "/take.mp3" gives
    // "/", and "/music/take.mp3" gives "/music".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    // An existing file must itself be writable; a new one needs a writable folder. Nothing is
    // created or truncated here.
    if (*existed ? access(path.c_str(), W_OK) != 0 : access(folder.c_str(), W_OK) != 0) {
        Err("cannot write " + path + ": " + std::strerror(errno) +
            (*existed ? std::string(". Check its permissions.")
                      : ". Check that the folder " + folder + " exists and is writable."));
        return kExitFile;
    }
    if (!Utf8ToUtf16(path, path16)) {
        Err("cannot pass " + path + " to the library: the path is not valid UTF-8");
        return kExitFile;
    }
    return kExitOk;
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

std::string AudioRigScript() {
    char exe[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string dir(exe, static_cast<size_t>(n));
    // The build tree is the tool's folder or the one above it (build/release/tools).
    for (int up = 0; up < 3; ++up) {
        // Each pass drops the last path component: /src/build/release/tools/tonvela is searched
        // for in /src/build/release/tools, then /src/build/release, then /src/build.
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        dir.resize(slash);
        std::ifstream cache(dir + "/CMakeCache.txt");
        std::string line;
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        while (std::getline(cache, line)) {
            // The first cache that names a source folder decides, even when its script cannot be
            // executed.
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string script = line.substr(key.size()) + "/scripts/audio-rig";
            return access(script.c_str(), X_OK) == 0 ? script : "";
        }
    }
    return "";
}

}  // namespace cli
