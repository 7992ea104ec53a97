// Placeholder until the hardware probe lands.
#include "models/hardware.h"

namespace corvalent {

HardwareInfo detect_hardware() { return hardware_from("linux", "x86_64", std::nullopt, std::nullopt); }

nlohmann::json hardware_json(const HardwareInfo& info) {
  return nlohmann::json{{"os", info.os},
                        {"arch", info.arch},
                        {"chip", info.chip},
                        {"ram_gb", info.ram_gb},
                        {"recommended", info.recommended},
                        {"tier", info.tier},
                        {"engine_backend", info.engine_backend},
                        {"offload_to_cpu", info.offload_to_cpu}};
}

std::optional<std::uint64_t> parse_memory_bytes(std::string_view) { return std::nullopt; }
double round_ram_gb(std::uint64_t) { return 0.0; }

HardwareInfo hardware_from(std::string_view os, std::string_view arch, std::optional<std::string_view>,
                           std::optional<std::uint64_t>) {
  HardwareInfo info;
  info.os = os;
  info.arch = arch;
  info.chip = arch;
  info.tier = "unsupported";
  info.engine_backend = "cpu";
  return info;
}

}  // namespace corvalent
