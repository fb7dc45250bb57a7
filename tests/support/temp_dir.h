// A private folder for one test: made (mkdtemp under /tmp, so the path stays short enough for a
// Unix socket in it) at construction, removed with everything in it at destruction.
#pragma once

#include <string>

namespace tvtest {

class TempDir {
  public:
    // Throws std::runtime_error when the folder cannot be made.
    explicit TempDir(const std::string& prefix = "tonvela");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace tvtest
