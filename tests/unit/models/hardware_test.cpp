#include "models/hardware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvalent {
namespace {

constexpr std::uint64_t kGib = 1073741824ULL;

struct MemoryCase {
  std::uint64_t bytes;
  double ram_gb;
  const char* tier;
};

TEST(HardwareRules, AppleSiliconMemoryGivesRoundedGibAndTier) {
  const MemoryCase cases[] = {
      {8589934592ULL, 8.0, "compatible"},
      {8000000000ULL, 7.5, "compatible"},   // 7.4506 rounds up to the bound
      {7516192768ULL, 7.0, "unsupported"},
      {16052440269ULL, 15.0, "recommended"},  // just above 14.95 GiB
      {17179869184ULL, 16.0, "recommended"},
      {kGib * 15 / 2, 7.5, "compatible"},    // exactly the lower bound
      {kGib * 15, 15.0, "recommended"},      // exactly the upper bound
      {kGib * 29 / 4, 7.3, "unsupported"},   // 72.5 tenths: half away from zero
      {0, 0.0, "unsupported"},
  };
  for (const MemoryCase& c : cases) {
    const HardwareInfo info = hardware_from("macos", "aarch64", "Apple M2", c.bytes);
    EXPECT_DOUBLE_EQ(info.ram_gb, c.ram_gb) << c.bytes;
    EXPECT_EQ(info.tier, c.tier) << c.bytes;
    EXPECT_EQ(info.recommended, info.tier == "recommended") << c.bytes;
    EXPECT_EQ(info.offload_to_cpu, !info.recommended) << c.bytes;
    EXPECT_EQ(info.engine_backend, "metal");
  }
}

TEST(HardwareRules, MemoryAnswerParsing) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"17179869184\n", 17179869184ULL},
      {" \t17179869184  ", 17179869184ULL},
      {"+17179869184", 17179869184ULL},
      {"18446744073709551615", UINT64_MAX},
      {"-17179869184", std::nullopt},
      {"16GB", std::nullopt},
      {"17179869184 bytes", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"1\xFF", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(parse_memory_bytes(raw), expected) << raw;
  }
}

TEST(HardwareRules, NoMemoryFigureIsUnsupportedWithOffload) {
  const HardwareInfo info = hardware_from("macos", "aarch64", "Apple M1", parse_memory_bytes("-1"));
  EXPECT_EQ(info.ram_gb, 0.0);
  EXPECT_EQ(info.tier, "unsupported");
  EXPECT_FALSE(info.recommended);
  EXPECT_TRUE(info.offload_to_cpu);
}

TEST(HardwareRules, BackendAndTierByTarget) {
  struct Case {
    const char* os;
    const char* arch;
    const char* backend;
    const char* tier_at_32_gib;
  };
  const Case cases[] = {
      {"macos", "aarch64", "metal", "recommended"},
      {"macos", "x86_64", "cpu", "unsupported"},  // an Intel Mac, whatever its memory
      {"linux", "x86_64", "vulkan", "recommended"},
      {"linux", "aarch64", "vulkan", "recommended"},
      {"freebsd", "x86_64", "cpu", "recommended"},
  };
  for (const Case& c : cases) {
    const HardwareInfo info = hardware_from(c.os, c.arch, "brand", 32 * kGib);
    EXPECT_EQ(info.engine_backend, c.backend) << c.os << " " << c.arch;
    EXPECT_EQ(info.tier, c.tier_at_32_gib) << c.os << " " << c.arch;
  }
}

TEST(HardwareRules, ChipIsTrimmedBrandOrArchWhenBlank) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"  Apple M3 Pro\n", "Apple M3 Pro"},
      {" \t\n", "x86_64"},
      {"", "x86_64"},
      {std::nullopt, "x86_64"},
      {"Intel\xFF", "x86_64"},  // not UTF-8
  };
  for (const auto& [raw, chip] : cases) {
    const auto view = raw ? std::optional<std::string_view>(*raw) : std::nullopt;
    EXPECT_EQ(hardware_from("linux", "x86_64", view, std::nullopt).chip, chip) << raw.value_or("<none>");
  }
}

TEST(HardwareRules, CpuinfoModelName) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: second\n";
  EXPECT_EQ(cpuinfo_model_name(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nmodel\t\t: 85\nCPU part\t: 0xd0c\n"), std::nullopt);
  EXPECT_EQ(cpuinfo_model_name(""), std::nullopt);
}

TEST(HardwareRules, JsonHasTheEightFields) {
  const HardwareInfo info = hardware_from("macos", "aarch64", "Apple M2", 16 * kGib);
  const nlohmann::json json = hardware_json(info);
  EXPECT_EQ(json.dump(),
            R"({"arch":"aarch64","chip":"Apple M2","engine_backend":"metal","offload_to_cpu":false,)"
            R"("os":"macos","ram_gb":16.0,"recommended":true,"tier":"recommended"})");
}

TEST(CaptureOutput, ReturnsStandardOutputWhateverTheExitStatus) {
  EXPECT_EQ(capture_output("printf", {"%s|%s", "-n", "hw.memsize"}), "-n|hw.memsize");
  EXPECT_EQ(capture_output("sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\n");
  EXPECT_EQ(capture_output("sh", {"-c", "read line; echo \"[$line]\""}), "[]\n");  // stdin is empty
  EXPECT_EQ(capture_output("corvalent-no-such-program", {"-n"}), std::nullopt);
}

TEST(DetectHardware, DescribesThisMachine) {
  const HardwareInfo info = detect_hardware();
  EXPECT_EQ(info.os, target_os());
  EXPECT_EQ(info.arch, target_arch());
  EXPECT_GT(info.ram_gb, 0.0);
  EXPECT_FALSE(info.chip.empty());
#ifdef __linux__
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.engine_backend, "vulkan");
#endif
}

}  // namespace
}  // namespace corvalent
