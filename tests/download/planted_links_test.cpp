// Another user of the machine may get to the temporary models folder first,
// or plant links where the downloader writes: the folder is used only as the
// user's own private folder, and no partial or state file is written through
// a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "download_fixture.h"

namespace corvalent::testing {
namespace {

// Reads the raw bytes in binary mode. A file that cannot be opened gives an empty string, not an
// error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TMPDIR pointed at a fresh folder for the test's life.
class TemporaryFolderOfItsOwn {
 public:
  TemporaryFolderOfItsOwn() {
    // The old value is copied because setenv may invalidate the pointer getenv returned. An unset
    // variable leaves old_ empty, which the destructor tells apart from one set to "".
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // This body runs before tmp_ is destroyed, so TMPDIR stops naming the folder before the folder
  // goes.
  ~TemporaryFolderOfItsOwn() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  TempFolder tmp_{"tmpdir"};
  std::optional<std::string> old_;
};

TEST(FallbackModelsFolder, IsUsedOnlyAsAPrivateFolderOfTheUser) {
  peers::ModelHub hub;
  hub.start();
  struct Case {
    const char* what;
    // The folder does not exist yet when plant is called; elsewhere is an empty folder that serves
    // as the target of planted links.
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    const char* refusal;  // in the error after the refused folder's name; none: the download goes ahead
    const char* refused_entry = nullptr;  // the refused folder inside the models folder; none: the models folder
  };
  // mkdir's mode is cut by the umask (022 turns 0777 into 0755), so chmod follows it where the
  // folder must really be open to others.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}, nullptr},
      {"ours, open to others", [](const fs::path& f, const fs::path&) { ::mkdir(f.c_str(), 0777), ::chmod(f.c_str(), 0777); },
       nullptr},
      {"a link to another folder", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); },
       " is a symbolic link, not a folder"},
      {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, " is not a folder"},
      {"another user's folder",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0777);
         // The ! uses chown's result, since a cast to void alone does not quiet GCC's
         // unused-result warning.
         if (::geteuid() == 0) (void)!::chown(f.c_str(), 65534, 65534);
       },
       " belongs to another user"},
      {"ours, with the set folder a link planted while it was open",
       [](const fs::path& f, const fs::path& e) {
         ::mkdir(f.c_str(), 0777), ::chmod(f.c_str(), 0777);
         // The outer folder is the user's own here, so the refusal has to come from checking the
         // entry one level further down.
         fs::create_directory_symlink(e, f / "set");
       },
       " is a symbolic link, not a folder", "set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name must match the table entry exactly. Without root the chown is not done, the folder
    // stays ours and the expected refusal would not come.
    if (std::string(c.what) == "another user's folder" && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.what << "\": only root can give a folder to another user\n";
      continue;
    }
    hub.clear_log();
    TemporaryFolderOfItsOwn tmp;
    TempFolder elsewhere("elsewhere");
    // Asked only after TMPDIR has changed; the assertion stops the test before anything is planted
    // outside the fresh folder.
    const fs::path folder = fallback_models_dir();
    ASSERT_EQ(folder, tmp.path() / "corvalent-desktop-models");
    c.plant(folder, elsewhere.path());
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("vae", 1000);
    SetRun run;
    const Status result = run.run(folder / "set", catalogue.specs(), hub.base_url(), hub_sources(hub));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error();
      struct stat info {};
      // lstat does not follow a link, so a link to a folder would fail the S_ISDIR check below.
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      // The mask keeps the setuid, setgid and sticky bits too. A folder planted with 0777 must
      // come out as 0700, so accepting it includes tightening it.
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_TRUE(has_hub_content(folder / "set" / spec.file_name, spec.file_name, spec.size));
      continue;
    }
    const fs::path refused = c.refused_entry == nullptr ? folder : folder / c.refused_entry;
    EXPECT_EQ(result.error(), "Failed to create model directory: " + refused.string() + c.refusal +
                                  "; remove it or set CORVALENT_MODELS_DIR");
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing was written where the link points";
    // A refusal comes before any network use. The log was cleared at the top of the loop, so
    // earlier cases do not count here.
    EXPECT_TRUE(hub.requests().empty());
  }
}

TEST(PlantedLinks, NoPartialOrStateFileIsWrittenThroughALink) {
  peers::ModelHub hub;
  hub.start();
  // With 8 MiB chunks this is 16777219 bytes: two full chunks and a last one of 3 bytes.
  constexpr std::uint64_t kChunked = 2 * kChunkSize + 3;
  struct Case {
    const char* what;
    std::uint64_t size;
    const char* link;            // added to the file's name
    // The length seen through the link matters: a chunked partial of 100 bytes fails on creating,
    // one of the full 16777219 bytes on opening.
    std::uint64_t victim_size;   // the victim is this long
    const char* message_start;   // none: the download succeeds
  };
  // Only the last case expects success: a link at the state file's own name must not stop the
  // download, yet its victim must stay unchanged.
  const std::vector<Case> cases = {
      {"streamed partial", 200000, ".part", 100, "Failed to create "},
      {"chunked partial", kChunked, ".part", 100, "Failed to create "},
      {"chunked partial of the file's length", kChunked, ".part", kChunked, "Failed to open "},
      {"state's temporary file", kChunked, ".chunks.json.tmp", 100, "Failed to save the download state of "},
      {"state file", kChunked, ".chunks.json", 100, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    TempFolder victims("victim");
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("linked", c.size);
    const fs::path victim = victims.path() / "precious";
    std::ofstream(victim) << "precious";
    // The 8 bytes written are padded with zeros to the wanted length. The temporary stream above
    // has already closed, so nothing is written after this or after the snapshot below.
    fs::resize_file(victim, c.victim_size);
    const std::string before = read_all(victim);
    const fs::path link = dir.path() / (std::string(spec.file_name) + c.link);
    fs::create_symlink(victim, link);

    SetRun run;
    const Status result = run.run(dir.path(), catalogue.specs(), hub.base_url(), hub_sources(hub));
    // Compared inside EXPECT_TRUE so that a failure does not print up to 16 MiB of content.
    EXPECT_TRUE(read_all(victim) == before) << "the victim was written through the link";
    const fs::path target = dir.path() / spec.file_name;
    if (c.message_start == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(has_hub_content(target, spec.file_name, spec.size));
      continue;
    }
    EXPECT_TRUE(!result.ok() && result.error().starts_with(c.message_start))
        << (result.ok() ? std::string("the download succeeded") : result.error());
    // symlink_status looks at the entry itself, so even a dangling link under the model's name
    // would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link got the model's name";
  }
}

}  // namespace
}  // namespace corvalent::testing
