/*
 * Checks paths before the library is given them, so that the user gets a precise reason on stderr
 * and the command can end with kExitFile. Both checks ask the system first and convert the path to
 * UTF-16 last, so path16 is filled in only once the rest has passed. The size and removal helpers
 * print nothing.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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
    // Opening the file tests the permissions for real; only the path goes on to the library, so
    // the descriptor is closed at once.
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
    // "a.mp3" gives ".", "/a.mp3" gives "/" and "out/a.mp3" gives "out".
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

// Any stat failure gives -1, not just a missing file.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

}  // namespace cli
