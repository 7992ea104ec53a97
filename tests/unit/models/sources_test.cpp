/*
 * Pins down how a mirror setting becomes a base address and how that base and a file's spec become
 * a download URL. An explicit setting wins, a blank one hands over to the environment variable,
 * and "auto" is the result when neither gives a usable value. The URL tests then cover the path
 * layout of each kind of source, with the default addresses and with local ones passed in.
 */
#include "models/sources.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvalent {
namespace {

// Clears the variable before and after each test, so neither the caller's shell nor an earlier
// test can decide a result.
class MirrorEnv : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CORVALENT_MODEL_MIRROR"); }
  void TearDown() override { ::unsetenv("CORVALENT_MODEL_MIRROR"); }
  static void set_env(const char* value) { ::setenv("CORVALENT_MODEL_MIRROR", value, 1); }
};

const DownloadSources kDefaults;

TEST_F(MirrorEnv, MirrorTextDecidesAlone) {
  // None of the cases expects this address, so a lookup that consults the environment despite a
  // given mirror shows up as a mismatch.
  set_env("https://env.example");
  struct Case {
    std::string mirror;
    std::string expected;
  };
  // Names match in lower case only, after trimming that includes the no-break space. Unknown names
  // and other schemes give "auto", and an http or https address loses all its trailing slashes.
  const std::vector<Case> cases = {
      {" hf ", kDefaults.model_hub},       {"huggingface", kDefaults.model_hub},
      {"mirror", kDefaults.hub_mirror},    {"hf-mirror", kDefaults.hub_mirror},
      {"ms", kDefaults.second_hub},        {"modelscope", kDefaults.second_hub},
      {"r2", kDefaults.cdn},               {"cdn", kDefaults.cdn},
      {"corvalent", kDefaults.cdn},        {"auto", "auto"},
      {"HF", "auto"},                      {"Hf", "auto"},
      {"ftp://files.example/", "auto"},    {"something", "auto"},
      {"https://m.example///", "https://m.example"},
      {"\u00a0http://m.example/base/ ", "http://m.example/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mirror_base(c.mirror), c.expected) << '"' << c.mirror << '"';
}

TEST_F(MirrorEnv, BlankMirrorFallsBackToEnvironment) {
  EXPECT_EQ(resolve_mirror_base(std::nullopt), "auto");
  EXPECT_EQ(resolve_mirror_base(std::string("  ")), "auto");
  struct Case {
    const char* env;
    std::string expected;
  };
  // Unlike a mirror argument, a name from the environment comes back as it is: "hf" stays "hf" and
  // is not turned into the hub's address. "///" is not blank, so it loses its slashes and ends as
  // an empty base, while a byte that is not valid UTF-8 counts as unset.
  const std::vector<Case> cases = {
      {" https://env.example/ ", "https://env.example"},
      {"modelscope", "modelscope"},
      {"hf", "hf"},
      {"auto", "auto"},
      {"   ", "auto"},
      {"///", ""},
      {"\xff", "auto"},
  };
  for (const auto& c : cases) {
    set_env(c.env);
    EXPECT_EQ(resolve_mirror_base(std::string("")), c.expected) << '"' << c.env << '"';
    EXPECT_EQ(resolve_mirror_base(std::nullopt), c.expected) << '"' << c.env << '"';
  }
}

TEST(DownloadUrl, FormPerSource) {
  const ModelFileSpec image = kImageModelFiles[1];
  const ModelFileSpec video = kVideoModelFiles[0];
  // Holds "/resolve/main/" twice to show that only the first one, the branch part, becomes
  // "/resolve/master/"; the second belongs to the file's path and must survive.
  const ModelFileSpec twice{"f.gguf", "o/r/resolve/main/a/resolve/main/f.gguf", std::nullopt, 1};
  struct Case {
    std::string base;
    ModelFileSpec spec;
    std::string expected;
  };
  // The video file goes to the model hub even when the base is the CDN or the bare name "hf". An
  // unknown base gets the CDN layout, but a proxy whose path names the hub keeps the hub layout.
  const std::vector<Case> cases = {
      {kDefaults.model_hub, image, "https://huggingface.co/tarnox/FLUX.2-klein-4B-GGUF/resolve/main/flux-2-klein-4b-Q4_0.gguf"},
      {kDefaults.hub_mirror, image, "https://hf-mirror.com/tarnox/FLUX.2-klein-4B-GGUF/resolve/main/flux-2-klein-4b-Q4_0.gguf"},
      {kDefaults.second_hub, image,
       "https://modelscope.cn/models/tarnox/FLUX.2-klein-4B-GGUF/resolve/master/flux-2-klein-4b-Q4_0.gguf"},
      {"https://modelscope.cn", image,
       "https://modelscope.cn/models/tarnox/FLUX.2-klein-4B-GGUF/resolve/master/flux-2-klein-4b-Q4_0.gguf"},
      {"https://modelscope.cn/models", twice, "https://modelscope.cn/models/o/r/resolve/master/a/resolve/main/f.gguf"},
      {kDefaults.cdn, image, "https://dl.corvalent.ai/desktop-models/flux2-klein-4b-q4/flux-2-klein-4b-Q4_0.gguf"},
      {"https://my.example/files", image, "https://my.example/files/desktop-models/flux2-klein-4b-q4/flux-2-klein-4b-Q4_0.gguf"},
      {kDefaults.cdn, video,
       "https://huggingface.co/Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors"},
      {"hf", video,
       "https://huggingface.co/Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors"},
      {"http://proxy.example/huggingface.co", image,
       "http://proxy.example/huggingface.co/tarnox/FLUX.2-klein-4B-GGUF/resolve/main/flux-2-klein-4b-Q4_0.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_download_url(c.base, c.spec), c.expected) << c.base;
}

TEST(DownloadUrl, RecognisesOverriddenSourcesByHostAndPort) {
  // The four sources share one host and differ by port, so matching on the host name alone could
  // not tell them apart.
  const DownloadSources local{"http://127.0.0.1:1001", "http://127.0.0.1:1002", "http://127.0.0.1:1003/models",
                              "http://127.0.0.1:1004"};
  const ModelFileSpec video = kVideoModelFiles[2];
  EXPECT_EQ(source_host(local.second_hub), "127.0.0.1:1003");
  EXPECT_EQ(build_download_url(local.second_hub, video, local),
            "http://127.0.0.1:1003/models/quevik/umt5-xxl-encoder-gguf/resolve/master/umt5-xxl-encoder-Q5_K_M.gguf");
  // The fallback from the CDN has to use the hub of the sources passed in, port 1001, and not the
  // public default.
  EXPECT_EQ(build_download_url(local.cdn, video, local),
            "http://127.0.0.1:1001/quevik/umt5-xxl-encoder-gguf/resolve/main/umt5-xxl-encoder-Q5_K_M.gguf");
  EXPECT_EQ(resolve_mirror_base(std::string("ms"), local), local.second_hub);
}

}  // namespace
}  // namespace corvalent
