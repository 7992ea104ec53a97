/*
 * Carries out file operations through POSIX calls and builds two durable sequences on them:
 * creating a chain of folders and replacing a file's text. Failures come back as the system's
 * message for the errno value. The sequences work through the FileWriter they are given, while
 * real_files supplies the shared POSIX one.
 */
#include "models/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace corvalent {
namespace {

namespace fs = std::filesystem;

Error os_error(int code) { return err(std::error_code(code, std::generic_category()).message()); }

// Owns its descriptor, so a copy would close it twice. The result of close is dropped; call sync
// first to learn of late write errors.
class PosixFile final : public WritableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Status set_length(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_error(errno);
    return {};
  }

  Status write_at(std::uint64_t offset, std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pwrite may take only part: if 60 of 100 bytes at offset 1000 are written, the next call
      // puts 40 at 1060. It uses no shared file position, so writes at other offsets do not
      // disturb it.
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return os_error(n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Status sync() override {
    if (::fdatasync(fd_) != 0) return os_error(errno);
    return {};
  }

 private:
  int fd_;
};

class PosixFiles final : public FileWriter {
 public:
  Result<std::unique_ptr<WritableFile>> create(const fs::path& path) override {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  Result<std::unique_ptr<WritableFile>> open_existing(const fs::path& path) override {
    return open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  Status rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return {};
  }
  Status sync_folder(const fs::path& folder) override {
    // The parent path of a bare file name is empty and means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const int result = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (result != 0) return os_error(code);
    return {};
  }
  Status make_folder(const fs::path& folder) override {
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    const int code = errno;
    std::error_code ec;
    // A folder someone else made meanwhile is fine; a symbolic link is not, even one to a folder.
    if (code == EEXIST && fs::is_directory(fs::symlink_status(folder, ec))) return {};
    return os_error(code);
  }
  Status remove(const fs::path& path) override {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    return {};
  }

 private:
  static Result<std::unique_ptr<WritableFile>> open(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return os_error(errno);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
  }
};

}  // namespace

FileWriter& real_files() {
  static PosixFiles files;
  return files;
}

Status make_folders(FileWriter& files, const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // With only "a" present, "a/b/c" collects "a/b/c" then "a/b"; the reverse loop below creates
  // parents first.
  for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Status made = files.make_folder(*it); !made) return made;
    if (Status synced = files.sync_folder(it->parent_path()); !synced) return synced;
  }
  return {};
}

Status replace_file(FileWriter& files, const fs::path& path, std::string_view text) {
  fs::path temp = path;
  temp += ".tmp";
  Status written = [&]() -> Status {
    auto file = files.create(temp);
    if (!file) return err(file.error());
    if (Status s = (*file)->write_at(0, text); !s) return s;
    return (*file)->sync();
  }();
  // The text is synced before the rename, so a crash leaves the old or the new content under
  // `path`, not a mixture.
  if (written) written = files.rename(temp, path);
  if (!written) {
    (void)files.remove(temp);
    return written;
  }
  return files.sync_folder(path.parent_path());
}

}  // namespace corvalent
