#include "media/media_file.h"

#include <atomic>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::atomic<int32_t> g_mediaLibraryRegistered{0};
std::once_flag g_registerOnce;
}  // namespace

void MediaLibraryRegisterOnce() {
    std::call_once(g_registerOnce, [] {
        // Demuxers and codecs need no registration any more; what is left is keeping FFmpeg's
        // own log off the host's standard error.
        av_log_set_level(AV_LOG_QUIET);
        g_mediaLibraryRegistered = 1;
    });
}

bool MediaLibraryRegistered() {
    return g_mediaLibraryRegistered == 1;
}

int MediaFileRelease(MediaFile* file, up_direction direction) {
    if (!file || !file->formatContext || !file->isOpen) return 1;
    if (direction == file->direction && file->close) file->close(file);
    return 1;
}
