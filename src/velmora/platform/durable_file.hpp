#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Files that must survive the process being killed, or the machine losing power, at any moment.
// Every function returns nothing on success and a one-line description of what failed otherwise.

// Replaces `path` with `contents` so that, whatever happens and whenever, the file afterwards holds
// either all of its old contents or all of the new: the contents go to `path` + ".tmp" (mode 0600),
// which is flushed to the disk, renamed over `path`, and then the folder is flushed so that the
// rename itself is kept. On failure the old file is untouched and the temporary one removed.
std::optional<std::string> replaceFileDurably(const std::filesystem::path& path, std::string_view contents);

// Removes `path` and flushes its folder, so that the removal is kept too. A file that is not there
// is no failure.
std::optional<std::string> removeFileDurably(const std::filesystem::path& path);

// Makes `folder`, and the folders above it that are missing, readable by this user only (0700).
std::optional<std::string> makePrivateFolder(const std::filesystem::path& folder);

// An exclusive advisory lock (flock) on a file, made when missing, held until the object goes or
// the process ends however it ends. Two locks on one file never hold at once, also within one
// process.
class FileLock {
public:
  // The lock, or nothing when another holder has it, or had it and removed the file meanwhile, or
  // the file cannot be opened.
  static std::optional<FileLock> tryLock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }
  // Removes the lock file, then lets go of the lock: a holder that comes later makes a new file.
  void removeAndRelease();

private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace velmora::platform
