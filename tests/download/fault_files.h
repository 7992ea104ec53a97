// A FileWriter for tests: the real file system, with faults on request.
//
// Before each operation a hook may make it fail; after each one a hook may
// cut the power, and a test may cut it itself. A power cut works like the
// fault-injection environments of embedded databases: every byte written but
// not yet flushed (sync) reads as zero again; every change of names whose
// folder was not flushed since is undone, the latest first (a rename puts the
// file back under its old name and gives the target its old content, a
// removal brings the file back, a file created under a new name goes, and so
// does a new folder with all it holds); and every later operation fails.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/file_writer.h"

namespace corvalent::testing {

class FaultFiles final : public FileWriter {
 public:
  // Operation names: "create", "open", "set-length", "write", "sync", "rename", "sync-folder", "make-folder",
  // "remove".
  // An error text fails the operation with it; nothing is done then.
  using Before = std::function<std::optional<std::string>(std::string_view op, const std::filesystem::path& path)>;
  // True cuts the power right after the operation.
  using After = std::function<bool(std::string_view op, const std::filesystem::path& path)>;

  Before before;
  After after;

  Result<std::unique_ptr<WritableFile>> create(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("create", path)) return *failed;
    std::error_code ec;
    const bool is_new = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    auto file = real_files().create(path);
    if (!file) return err(file.error());
    unsynced_.erase(path.string());
    if (is_new) pending_.push_back({NameChange::created, path, {}, std::nullopt});
    done("create", path);
    return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, path, std::move(*file)));
  }

  Result<std::unique_ptr<WritableFile>> open_existing(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("open", path)) return *failed;
    auto file = real_files().open_existing(path);
    if (!file) return err(file.error());
    done("open", path);
    return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, path, std::move(*file)));
  }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("rename", to)) return *failed;
    std::optional<std::string> old_content = content_of(to);
    if (Status s = real_files().rename(from, to); !s) return s;
    unsynced_[to.string()] = std::move(unsynced_[from.string()]);
    unsynced_.erase(from.string());
    pending_.push_back({NameChange::renamed, to, from, std::move(old_content)});
    done("rename", to);
    return {};
  }

  Status sync_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("sync-folder", folder)) return *failed;
    if (Status s = real_files().sync_folder(folder); !s) return s;
    std::erase_if(pending_, [&](const PendingChange& c) { return c.path.parent_path() == folder; });
    done("sync-folder", folder);
    return {};
  }

  Status make_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("make-folder", folder)) return *failed;
    std::error_code ec;
    const bool is_new = !std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
    if (Status s = real_files().make_folder(folder); !s) return s;
    if (is_new) pending_.push_back({NameChange::made_folder, folder, {}, std::nullopt});
    done("make-folder", folder);
    return {};
  }

  Status remove(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("remove", path)) return *failed;
    std::optional<std::string> old_content = content_of(path);
    if (Status s = real_files().remove(path); !s) return s;
    unsynced_.erase(path.string());
    if (old_content) pending_.push_back({NameChange::removed, path, {}, std::move(old_content)});
    done("remove", path);
    return {};
  }

  bool power_is_cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

  // Cuts the power now, as after the last operation.
  void cut_power_now() {
    std::lock_guard lock(mutex_);
    cut_power();
  }

  // True when every byte of [offset, offset + length) written to `path` has
  // been flushed since (bytes never written count as flushed).
  bool is_synced(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) const {
    std::lock_guard lock(mutex_);
    const auto it = unsynced_.find(path.string());
    if (it == unsynced_.end()) return true;
    return std::none_of(it->second.begin(), it->second.end(), [&](const auto& range) {
      return range.first < offset + length && offset < range.first + range.second;
    });
  }

 private:
  enum class NameChange { created, made_folder, renamed, removed };
  struct PendingChange {
    NameChange change;
    std::filesystem::path path;               // the name created, renamed to or removed
    std::filesystem::path from;               // a rename's old name
    std::optional<std::string> old_content;   // what `path` held before; none: it did not exist
  };

  // The content of the regular file `path` (not through a link); none when there is none.
  static std::optional<std::string> content_of(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void put_back(const std::filesystem::path& path, const std::optional<std::string>& content) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (content) std::ofstream(path, std::ios::binary | std::ios::trunc) << *content;
  }

  class File final : public WritableFile {
   public:
    File(FaultFiles& owner, std::filesystem::path path, std::unique_ptr<WritableFile> real)
        : owner_(owner), path_(std::move(path)), real_(std::move(real)) {}
    Status set_length(std::uint64_t length) override {
      std::lock_guard lock(owner_.mutex_);
      if (auto failed = owner_.refuse("set-length", path_)) return *failed;
      if (Status s = real_->set_length(length); !s) return s;
      owner_.done("set-length", path_);
      return {};
    }
    Status write_at(std::uint64_t offset, std::string_view bytes) override {
      std::lock_guard lock(owner_.mutex_);
      if (auto failed = owner_.refuse("write", path_)) return *failed;
      if (Status s = real_->write_at(offset, bytes); !s) return s;
      owner_.unsynced_[path_.string()].emplace_back(offset, bytes.size());
      owner_.done("write", path_);
      return {};
    }
    Status sync() override {
      std::lock_guard lock(owner_.mutex_);
      if (auto failed = owner_.refuse("sync", path_)) return *failed;
      if (Status s = real_->sync(); !s) return s;
      owner_.unsynced_.erase(path_.string());  // a flush covers every write to the file, whoever made it
      owner_.done("sync", path_);
      return {};
    }

   private:
    FaultFiles& owner_;
    std::filesystem::path path_;
    std::unique_ptr<WritableFile> real_;
  };

  std::optional<Error> refuse(std::string_view op, const std::filesystem::path& path) {
    if (cut_) return err("power cut");
    if (before) {
      if (auto why = before(op, path)) return err(*why);
    }
    return std::nullopt;
  }

  void done(std::string_view op, const std::filesystem::path& path) {
    if (after && after(op, path)) cut_power();
  }

  // Called with mutex_ held.
  void cut_power() {
    cut_ = true;
    for (const auto& [path, ranges] : unsynced_) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (const auto& [offset, length] : ranges) {
        const std::string zeros(length, '\0');
        (void)!::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(offset));
      }
      ::close(fd);
    }
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      switch (it->change) {
        case NameChange::created:
          put_back(it->path, std::nullopt);
          break;
        case NameChange::made_folder: {
          // Whatever was made inside goes with it, durable or not.
          std::error_code ec;
          std::filesystem::remove_all(it->path, ec);
          break;
        }
        case NameChange::renamed: {
          std::error_code ec;
          std::filesystem::rename(it->path, it->from, ec);
          put_back(it->path, it->old_content);
          break;
        }
        case NameChange::removed:
          put_back(it->path, it->old_content);
          break;
      }
    }
    unsynced_.clear();
    pending_.clear();
  }

  mutable std::recursive_mutex mutex_;  // recursive: the hooks run under it and may ask is_synced
  bool cut_ = false;                                                                  // guarded by mutex_
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::size_t>>> unsynced_;  // guarded by mutex_
  std::vector<PendingChange> pending_;                                                // guarded by mutex_
};

}  // namespace corvalent::testing
