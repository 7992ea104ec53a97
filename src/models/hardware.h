// The hardware probe: what the machine is and whether local generation is advised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Probes the machine afresh (nothing cached). Never fails.
HardwareInfo detect_hardware();

// The eight members under their field names.
nlohmann::json hardware_json(const HardwareInfo& info);

// The pure rules, on the raw texts the probe read.
// A memory answer: trimmed, then digits with an optional leading '+'.
std::optional<std::uint64_t> parse_memory_bytes(std::string_view raw);
// Bytes as GiB rounded to one decimal, halves away from zero.
double round_ram_gb(std::uint64_t bytes);
// Builds the record from the build target's names, the raw brand text (used
// trimmed, the arch when blank or absent) and the memory size when known.
HardwareInfo hardware_from(std::string_view os, std::string_view arch, std::optional<std::string_view> raw_chip,
                           std::optional<std::uint64_t> memory_bytes);

}  // namespace corvalent
