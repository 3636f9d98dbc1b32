/*
 * Writes, removes and locks files so that the result survives a crash. A replacement is written to
 * a sibling ".tmp" file, flushed, closed and renamed over the target, and then the folder is
 * flushed so the rename itself persists. Removal also flushes the folder. FileLock holds an
 * exclusive flock on an open descriptor, and each function reports failure as a message string
 * rather than throwing.
 */
#include <velmora/platform/durable_file.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// The default argument reads errno at the call, so a caller that runs other system calls first
// must pass the saved value.
std::string failure(const char* what, const std::filesystem::path& path, int error = errno) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// A system call interrupted by a signal is repeated.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    auto result = call();
    // Only -1 with EINTR is repeated; any other result, success or error, is returned as it is.
    if (result != -1 || errno != EINTR) return result;
  }
}

std::optional<std::string> syncFolder(const std::filesystem::path& folder) {
  const int fd = retrying([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return failure("cannot open the folder", folder);
  const int synced = retrying([&] { return ::fsync(fd); });
  // errno is saved before close, which might overwrite it.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return failure("cannot flush the folder", folder, error);
  return std::nullopt;
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
  // A bare file name lives in the current folder, so that is the folder flushed.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::optional<std::string> replaceFileDurably(const std::filesystem::path& path, std::string_view contents) {
  auto temporary = path;
  // The temporary sits beside the target, on the same filesystem, so the rename below can replace
  // the target in one step.
  temporary += ".tmp";
  const int fd = retrying([&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) return failure("cannot create", temporary);
  // abandon is used only while the descriptor is still open. The failure text is built before
  // abandon runs, so it reports the errno of the failed call.
  const auto abandon = [&](std::string why) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::optional<std::string>(std::move(why));
  };
  // write may accept fewer bytes than asked, so the loop goes on from where the last call stopped.
  for (std::size_t written = 0; written < contents.size();) {
    const auto n = retrying([&] { return ::write(fd, contents.data() + written, contents.size() - written); });
    if (n < 0) return abandon(failure("cannot write", temporary));
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the target name never points at contents that are
  // not yet on disk.
  if (retrying([&] { return ::fsync(fd); }) != 0) return abandon(failure("cannot flush", temporary));
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return failure("cannot close", temporary);
  }
  // On a failed rename the target is left untouched and only the temporary is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("cannot rename over", path, error);
  }
  return syncFolder(folderOf(path));
}

std::optional<std::string> removeFileDurably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone counts as removed.
    if (errno == ENOENT) return std::nullopt;
    return failure("cannot remove", path);
  }
  return syncFolder(folderOf(path));
}

std::optional<std::string> makePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::string("no folder named");
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored)) return std::nullopt;
  // Parents are made first, recursively. The check against itself stops at a root, whose
  // parent_path is the root again.
  if (const auto above = folder.parent_path(); !above.empty() && above != folder) {
    if (auto failed = makePrivateFolder(above)) return failed;
  }
  // EEXIST is tolerated, so a folder made at the same moment by another process is not an error;
  // the check below still refuses a file that is not a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot make the folder", folder);
  if (!std::filesystem::is_directory(folder, ignored)) return folder.string() + " is not a folder";
  return std::nullopt;
}

std::optional<FileLock> FileLock::tryLock(const std::filesystem::path& path) {
  // The lock file is created if needed and kept open, since the flock lasts only as long as this
  // descriptor.
  const int fd = retrying([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes a lock that is already held fail at once rather than wait.
  if (retrying([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A holder that let go between our open and our flock may have removed the file: the lock is
  // then on a file nobody else can find, and worth nothing.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd, path);
}

// The lock held so far is released before the other's is taken. The other's descriptor is set to
// -1 so that its destructor does not close the descriptor now held here.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // fd_ is set to -1 afterwards, so repeated calls, including the one in the destructor, close the
  // descriptor once.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLock::removeAndRelease() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  release();
}

}  // namespace velmora::platform
