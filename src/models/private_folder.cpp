#include "models/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "models/catalogue.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

constexpr int kMissing = -1;

Error failed(const fs::path& folder, int code) {
  return err("Failed to create model directory: " + folder.string() + ": " +
             std::error_code(code, std::generic_category()).message());
}

Error refused(const fs::path& folder, std::string_view why) {
  return err("Failed to create model directory: " + folder.string() + " " + std::string(why) +
             "; remove it or set CORVALENT_MODELS_DIR");
}

// Opens the entry `name` of the folder `at` as a folder, never through a link
// in its place; kMissing when there is no such entry. `folder` is its path,
// for the messages.
Result<int> open_real_folder(int at, const char* name, const fs::path& folder) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int code = errno;
  if (code == ENOENT) return kMissing;
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return refused(folder, "is a symbolic link, not a folder");
    if (!S_ISDIR(info.st_mode)) return refused(folder, "is not a folder");
  }
  return failed(folder, code);
}

// The open folder `fd` belongs to this user; with `make_private`, it is put
// back to 0700 when others may enter it.
Status check_owner(int fd, const fs::path& folder, bool make_private) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(folder, errno);
  if (info.st_uid != ::geteuid()) return refused(folder, "belongs to another user");
  if (make_private && (info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return failed(folder, errno);
  return {};
}

// The set folder inside the open temporary models folder `models_fd`, when it exists.
Status check_set_folder_in(int models_fd, const fs::path& set_dir) {
  const Result<int> opened = open_real_folder(models_fd, set_dir.filename().c_str(), set_dir);
  if (!opened) return err(opened.error());
  if (*opened == kMissing) return {};
  const Status checked = check_owner(*opened, set_dir, false);
  ::close(*opened);
  return checked;
}

}  // namespace

Status check_set_folder(const fs::path& set_dir, FolderUse use) {
  const fs::path models_dir = fallback_models_dir();
  if (set_dir.parent_path() != models_dir) return {};
  if (use == FolderUse::Create) {
    std::error_code ec;
    fs::create_directories(models_dir.parent_path(), ec);  // a missing TMPDIR; the mkdir below reports failures
    if (::mkdir(models_dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(models_dir, errno);
  }
  const Result<int> opened = open_real_folder(AT_FDCWD, models_dir.c_str(), models_dir);
  if (!opened) return err(opened.error());
  if (*opened == kMissing) return {};
  Status checked = check_owner(*opened, models_dir, true);
  // Once the folder is ours and private, no other user can change what is in
  // it, so what passes here stays as it was checked.
  if (checked) checked = check_set_folder_in(*opened, set_dir);
  ::close(*opened);
  return checked;
}

}  // namespace corvalent
