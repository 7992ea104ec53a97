// With no data folder the models folder is the temporary one, whose name any
// user of the machine can take first. A link planted there, as the folder or
// as a set folder in it, must lead nowhere: no engine parses the files behind
// it, status does not count them, and no command reads, writes or removes them.
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "app/cancel_delete.h"
#include "app/engine_launch.h"
#include "app/preparation.h"
#include "engine/engine_port_fixture.h"
#include "engine/engine_status.h"
#include "engine/image_generation.h"

namespace corvalent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Points the fallback models folder into the test's own temporary folder by clearing
// CORVALENT_MODELS_DIR and redirecting TMPDIR, so planted links and loosened modes never touch the
// machine's real temporary folder.
class FallbackFolder : public EnginePortTest {
 protected:
  void SetUp() override {
    EnginePortTest::SetUp();
    unsetenv("CORVALENT_MODELS_DIR");
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    fs::create_directories(temp_ / "tmp");
    setenv("TMPDIR", (temp_ / "tmp").c_str(), 1);
    // A fatal failure here keeps the test body from running. The tests plant links at this path
    // and remove it recursively, so it must lie inside temp_.
    ASSERT_EQ(fallback_models_dir(), temp_ / "tmp" / "corvalent-desktop-models");
  }
  void TearDown() override {
    // An empty optional means TMPDIR was not set before the test. It is then unset again, because
    // an empty value would not be the same as no value.
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    EnginePortTest::TearDown();
  }

  Result<json> generate() {
    auto payload = read_local_generate_payload(json::parse(R"({"prompt": "a cat"})"));
    if (!payload) return err("payload refused: " + payload.error());
    return local_generate_image(app_, state_, payload.value());
  }

  std::optional<std::string> old_tmpdir_;
};

INSTANTIATE_TEST_SUITE_P(PublicDialect, FallbackFolder, ::testing::Values("public"));

// Every entry under `root` with its kind, length and modification time.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes the entry itself, so a file swapped for a link shows up in the mode's type
    // bits. The nanosecond time also reveals a rewrite that kept the length; contents are not
    // compared.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    out[fs::relative(entry.path(), root).string()] = std::to_string(info.st_mode) + " " +
                                                     std::to_string(info.st_size) + " " +
                                                     std::to_string(info.st_mtim.tv_sec) + "." +
                                                     std::to_string(info.st_mtim.tv_nsec);
  }
  return out;
}

TEST_P(FallbackFolder, ALinkPlantedThereLeadsNowhere) {
  const fs::path models = fallback_models_dir();
  const fs::path set_dir = model_paths(models).model_dir;
  struct Case {
    const char* what;
    std::function<void(const fs::path& victim)> plant;
    fs::path refused;  // the folder the messages name
  };
  // The second case calls chmod after mkdir because mkdir's mode is cut down by the umask.
  const std::vector<Case> cases = {
      {"the folder is a link to another's models", [&](const fs::path& victim) { fs::create_directory_symlink(victim, models); },
       models},
      {"a set folder planted while the folder was open to others",
       [&](const fs::path& victim) {
         ::mkdir(models.c_str(), 0777);
         ::chmod(models.c_str(), 0777);
         // The link targets the set folder inside the victim, so code that followed it would find
         // a complete set.
         fs::create_directory_symlink(victim / kImageModelId, set_dir);
       },
       set_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path victim = temp_ / "victim";
    make_image_set_complete(victim);
    c.plant(victim);
    // Taken after planting and before the first command, so any later difference comes from the
    // commands.
    const auto before = tree_of(victim);
    const std::string refusal =
        "Failed to create model directory: " + c.refused.string() + " is a symbolic link, not a folder; remove it or set CORVALENT_MODELS_DIR";

    engine_start_at_launch(app_, state_);
    EXPECT_EQ(engine_pid(), -1) << "an engine was started on the files behind the link";

    const json status = local_engine_status(app_, state_);
    EXPECT_EQ(status["model_cached_q4"], false);
    EXPECT_EQ(status["disk_usage_bytes"], 0);
    EXPECT_EQ(status["status"], "needs_download");

    // Generation reports a missing model, not the link: to it, files behind a link count as not
    // downloaded. Only preparing and deleting name the refused folder.
    const Result<json> generated = generate();
    ASSERT_FALSE(generated.ok());
    EXPECT_EQ(generated.error(), "Local FLUX.2 [klein] 4B model is not downloaded yet. Please download it first.");

    const auto prepared = prepare_local_model(app_, state_, std::nullopt, std::string("http://127.0.0.1:9"));
    // Compares the reply's text if the command succeeds, so a wrong success shows its JSON in the
    // failure output.
    EXPECT_EQ(prepared.ok() ? prepared->dump() : prepared.error(), refusal);
    EXPECT_FALSE(state_.image_downloading->load()) << "a download was started";
    EXPECT_EQ(cancel_local_model_download(app_, state_), json({{"cancelled", true}}));
    const auto deleted = delete_local_model(app_, state_);
    EXPECT_EQ(deleted.ok() ? deleted->dump() : deleted.error(), refusal);

    EXPECT_EQ(engine_pid(), -1);
    // Catches an engine that started and ended again, which the pid check alone would miss.
    EXPECT_FALSE(fs::exists(args_file())) << "the engine ran";
    EXPECT_EQ(tree_of(victim), before) << "something behind the link was changed";
    fs::remove_all(victim);
    // remove_all deletes a link without following it. The path must be free again, or planting the
    // next case would fail.
    fs::remove_all(models);
    state_.image_cancel_requested->store(false);
  }
}

// The folder starts as 0755 and must end as 0700: an own folder is accepted, but closed to others.
TEST_P(FallbackFolder, APrivateFolderOfTheUsersOwnIsUsed) {
  const fs::path models = fallback_models_dir();
  ::mkdir(models.c_str(), 0755);
  make_image_set_complete(models);

  engine_start_at_launch(app_, state_);
  EXPECT_GT(engine_pid(), 0);
  const json status = local_engine_status(app_, state_);
  EXPECT_EQ(status["model_cached_q4"], true);
  EXPECT_EQ(status["disk_usage_bytes"], kImageModelTotalBytes);
  struct stat info {};
  ASSERT_EQ(::lstat(models.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "the folder was left open to others";
}

}  // namespace
}  // namespace corvalent::testing
