// The hardware probe: what the machine is and whether local generation is advised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalent {

struct HardwareInfo {
  std::string os;
  std::string arch;
  std::string chip;
  double ram_gb = 0.0;
  bool recommended = false;
  std::string tier;
  std::string engine_backend;
  bool offload_to_cpu = true;
};

// Probes the machine afresh (nothing cached). Never fails. On macOS it runs
// `sysctl -n` for "machdep.cpu.brand_string" and "hw.memsize"; on Linux it
// reads the "model name" of /proc/cpuinfo and sysconf's physical memory.
// Blocks for as long as those reads take; safe from any thread.
HardwareInfo detect_hardware();

// The build target's names: "linux"/"macos", "x86_64"/"aarch64", ...
std::string_view target_os();
std::string_view target_arch();

// The eight members under their field names.
nlohmann::json hardware_json(const HardwareInfo& info);

// The pure rules, on the raw texts the probe read.
// A memory answer: trimmed, then digits with an optional leading '+'.
std::optional<std::uint64_t> parse_memory_bytes(std::string_view raw);
// Bytes as GiB rounded to one decimal, halves away from zero.
double round_ram_gb(std::uint64_t bytes);
// Builds the record from the build target's names, the raw brand text (used
// trimmed, the arch when blank or absent) and the memory size when known.
// Brand text that is not valid UTF-8 counts as absent.
HardwareInfo hardware_from(std::string_view os, std::string_view arch, std::optional<std::string_view> raw_chip,
                           std::optional<std::uint64_t> memory_bytes);

// The trimmed value of the first "model name" line of a /proc/cpuinfo text; none
// when there is no such line.
std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo);

// Runs `program` (looked up through PATH) with `args`, standard input empty
// and standard error discarded, and returns everything it wrote to standard
// output once it has ended, whatever its exit status. None when it cannot be
// started.
std::optional<std::string> capture_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvalent
