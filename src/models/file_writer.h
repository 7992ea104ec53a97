// The file writes of the downloader, behind one small interface.
//
// Everything the downloader writes (partial files, chunk-state files) goes
// through a FileWriter, so that tests can make a write fail, kill the process
// at a chosen step, or drop every write not yet flushed as a power cut would.
// The real one is plain POSIX, and opens files without following a symbolic
// link in their place (a planted link fails the open instead of being written
// through). Errors are the operating system's text.
// A WritableFile may be used from several threads at once (writes at their
// own offsets); the FileWriter itself is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace corvalent {

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Gives the file exactly `length` bytes; bytes never written read as zero.
  virtual Status set_length(std::uint64_t length) = 0;
  // Writes all of `bytes` at `offset`.
  virtual Status write_at(std::uint64_t offset, std::string_view bytes) = 0;
  // Makes every byte written so far durable (fdatasync).
  virtual Status sync() = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Creates `path`, or truncates it to nothing when it exists (mode 0666
  // before the umask), open for writing only.
  virtual Result<std::unique_ptr<WritableFile>> create(const std::filesystem::path& path) = 0;
  // Opens an existing `path` for writing only: no create, no truncate.
  virtual Result<std::unique_ptr<WritableFile>> open_existing(const std::filesystem::path& path) = 0;
  // Atomically puts `from` in the place of `to` (rename(2)).
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes the renames and creations inside `folder` durable (fsync of the folder).
  virtual Status sync_folder(const std::filesystem::path& folder) = 0;
  // Makes the one folder `folder` (mode 0777 before the umask); its parent
  // must exist. A folder already there is not an error.
  virtual Status make_folder(const std::filesystem::path& folder) = 0;
  // Removes the file or empty folder `path` (the link itself, for a symbolic
  // link); a missing one is not an error.
  virtual Status remove(const std::filesystem::path& path) = 0;
};

// The process's real file system.
FileWriter& real_files();

// Makes `folder` and every missing folder above it, each made durable in its
// parent before the next, so that a power cut cannot take back a folder whose
// files were already made durable.
Status make_folders(FileWriter& files, const std::filesystem::path& folder);

// Writes `text` to `path` so that the file holds either its old content or
// the whole new text, whatever happens: a temporary file beside it, flushed,
// renamed over `path`, and the folder flushed. On failure the temporary file
// is removed and `path` is untouched (or, if only the last flush failed,
// replaced but perhaps not yet durable).
Status replace_file(FileWriter& files, const std::filesystem::path& path, std::string_view text);

}  // namespace corvalent
