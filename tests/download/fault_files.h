// A FileWriter for tests: the real file system, with faults on request.
//
// Before each operation a hook may make it fail; after each one a hook may
// cut the power. A power cut works like the fault-injection environments of
// embedded databases: every byte written but not yet flushed (sync) reads as
// zero again, every rename whose folder was not flushed since is undone (the
// target gets its old content back), and every later operation fails.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
  // Operation names: "create", "open", "set-length", "write", "sync", "rename", "sync-folder", "remove".
  // An error text fails the operation with it; nothing is done then.
  using Before = std::function<std::optional<std::string>(std::string_view op, const std::filesystem::path& path)>;
  // True cuts the power right after the operation.
  using After = std::function<bool(std::string_view op, const std::filesystem::path& path)>;

  Before before;
  After after;

  Result<std::unique_ptr<WritableFile>> create(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("create", path)) return *failed;
    auto file = real_files().create(path);
    if (!file) return err(file.error());
    unsynced_.erase(path.string());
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
    std::optional<std::string> old_content;
    if (std::ifstream in(to, std::ios::binary); in) {
      old_content = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (Status s = real_files().rename(from, to); !s) return s;
    unsynced_[to.string()] = std::move(unsynced_[from.string()]);
    unsynced_.erase(from.string());
    pending_renames_.push_back({to, std::move(old_content)});
    done("rename", to);
    return {};
  }

  Status sync_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("sync-folder", folder)) return *failed;
    if (Status s = real_files().sync_folder(folder); !s) return s;
    std::erase_if(pending_renames_, [&](const PendingRename& r) { return r.target.parent_path() == folder; });
    done("sync-folder", folder);
    return {};
  }

  Status remove(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = refuse("remove", path)) return *failed;
    if (Status s = real_files().remove(path); !s) return s;
    unsynced_.erase(path.string());
    done("remove", path);
    return {};
  }

  bool power_is_cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

 private:
  struct PendingRename {
    std::filesystem::path target;
    std::optional<std::string> old_content;  // none: the target did not exist
  };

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
    for (auto it = pending_renames_.rbegin(); it != pending_renames_.rend(); ++it) {
      if (it->old_content) std::ofstream(it->target, std::ios::binary | std::ios::trunc) << *it->old_content;
      else std::filesystem::remove(it->target);
    }
    unsynced_.clear();
    pending_renames_.clear();
  }

  mutable std::mutex mutex_;
  bool cut_ = false;                                                                  // guarded by mutex_
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::size_t>>> unsynced_;  // guarded by mutex_
  std::vector<PendingRename> pending_renames_;                                        // guarded by mutex_
};

}  // namespace corvalent::testing
