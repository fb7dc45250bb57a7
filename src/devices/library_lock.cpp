#include "devices/library_lock.h"

std::recursive_mutex& AudioLibraryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
