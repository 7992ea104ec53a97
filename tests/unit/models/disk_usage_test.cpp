// dir_disk_usage when the folder listing cannot read an entry: that entry is
// skipped and the rest still counted. The failure is injected at the C
// library's readdir, which this test binary interposes.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "models/catalogue.h"
#include "support/temp_folder.h"

namespace {
std::atomic<bool> fail_next_entry{false};
std::string failed_entry;  // written only while fail_next_entry is armed, by the one listing thread
}  // namespace

// Passes every call on to the C library, except that when armed the next
// real entry is consumed and reported as an I/O error instead.
extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(dir);
  if (entry != nullptr && fail_next_entry.load() && std::strcmp(entry->d_name, ".") != 0 &&
      std::strcmp(entry->d_name, "..") != 0) {
    failed_entry = entry->d_name;
    fail_next_entry = false;
    errno = EIO;
    return nullptr;
  }
  return entry;
}

namespace corvalent {
namespace {

TEST(DiskUsage, EntryThatCannotBeReadIsSkipped) {
  testing::TempFolder dir;
  const std::map<std::string, std::uint64_t> files = {{"a", 1}, {"b", 10}, {"c", 100}, {"d", 1000}};
  for (const auto& [name, size] : files) std::ofstream(dir.path() / name) << std::string(size, 'x');
  ASSERT_EQ(dir_disk_usage(dir.path()), 1111u);

  fail_next_entry = true;
  const std::uint64_t measured = dir_disk_usage(dir.path());
  ASSERT_FALSE(fail_next_entry.load()) << "the listing went through the interposed readdir";
  EXPECT_EQ(measured, 1111u - files.at(failed_entry)) << "only " << failed_entry << " is left out";
}

}  // namespace
}  // namespace corvalent
