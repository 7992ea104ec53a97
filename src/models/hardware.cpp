/*
 * Works out the operating system, architecture, chip name and memory size, and derives from them
 * how well local generation suits the machine. detect_hardware reads the raw chip text and byte
 * count by platform-specific means and hands them to hardware_from, which applies the rules
 * without touching the system. A value that cannot be read travels as nullopt and becomes a
 * default there. No state is kept between calls.
 */
#include "models/hardware.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include "util/text.h"

extern char** environ;

namespace corvalent {
namespace {

constexpr double kBytesPerGib = 1073741824.0;
constexpr double kCompatibleFromGb = 7.5;
constexpr double kRecommendedFromGb = 15.0;

// The memory compared here is already rounded to one decimal, so 7.46 GiB arrives as 7.5 and
// counts as compatible, while 7.4 is unsupported; 15.0 is the first recommended value. The macOS
// test comes first, so no amount of memory lifts a Mac that is not aarch64.
std::string tier_for(std::string_view os, std::string_view arch, double ram_gb) {
  if (os == "macos" && arch != "aarch64") return "unsupported";
  if (ram_gb < kCompatibleFromGb) return "unsupported";
  return ram_gb < kRecommendedFromGb ? "compatible" : "recommended";
}

// macOS on another architecture falls through to cpu, as does every system other than Linux.
std::string backend_for(std::string_view os, std::string_view arch) {
  if (os == "macos" && arch == "aarch64") return "metal";
  if (os == "linux") return "vulkan";
  return "cpu";
}

// Both ends close on exec, so a child spawned by another thread meanwhile
// does not keep the write end open.
bool make_pipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Returns at end of file, or on a read error other than an interrupted call, in either case with
// what arrived so far.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Collects the ended child so that it does not stay a zombie, waiting again when a signal
// interrupts; the exit status is dropped.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#ifdef __APPLE__
std::optional<std::string> sysctl_value(const char* key) { return capture_output("sysctl", {"-n", key}); }

std::optional<std::string> read_chip() { return sysctl_value("machdep.cpu.brand_string"); }

std::optional<std::uint64_t> read_memory_bytes() {
  const auto raw = sysctl_value("hw.memsize");
  return raw ? parse_memory_bytes(*raw) : std::nullopt;
}
#else
std::optional<std::string> read_chip() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::nullopt;
  const std::string cpuinfo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return cpuinfo_model_name(cpuinfo);
}

std::optional<std::uint64_t> read_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when it cannot tell, which the casts below would turn into a huge unsigned
  // number. 4194304 pages of 4096 bytes give 17179869184, or 16 GiB.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}
#endif

}  // namespace

std::string_view target_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

HardwareInfo detect_hardware() {
  const std::optional<std::string> chip = read_chip();
  // The view points into chip, which stays alive for the call; the record keeps its own copy.
  return hardware_from(target_os(), target_arch(), chip ? std::optional<std::string_view>(*chip) : std::nullopt,
                       read_memory_bytes());
}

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

std::optional<std::uint64_t> parse_memory_bytes(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  return text::parse_u64(text::trim_unicode(raw));
}

double round_ram_gb(std::uint64_t bytes) {
  // 8200000000 bytes are about 7.637 GiB, scaled to 76.37, rounded to 76 and returned as 7.6.
  return std::round(static_cast<double>(bytes) / kBytesPerGib * 10.0) / 10.0;
}

HardwareInfo hardware_from(std::string_view os, std::string_view arch, std::optional<std::string_view> raw_chip,
                           std::optional<std::uint64_t> memory_bytes) {
  HardwareInfo info;
  info.os = os;
  info.arch = arch;
  const std::string_view chip =
      raw_chip && text::is_valid_utf8(*raw_chip) ? text::trim_unicode(*raw_chip) : std::string_view{};
  info.chip = chip.empty() ? arch : chip;
  // Unknown memory counts as 0.0, below both thresholds, so the tier becomes unsupported and
  // offload_to_cpu true.
  info.ram_gb = memory_bytes ? round_ram_gb(*memory_bytes) : 0.0;
  info.tier = tier_for(os, arch, info.ram_gb);
  info.recommended = info.tier == "recommended";
  info.engine_backend = backend_for(os, arch);
  info.offload_to_cpu = !info.recommended;
  return info;
}

std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    const std::size_t end = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::trim_ascii(line.substr(0, colon)) == "model name") {
      // Only the first colon splits the line, so the value may hold colons itself. A blank value
      // comes back as an empty string, not nullopt, and hardware_from then uses the arch.
      return std::string(text::trim_ascii(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> capture_output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (!make_pipe(fds)) return std::nullopt;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so it survives the exec as the child's
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed before reading, or read_to_end would never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Read first, wait second: a child that fills the pipe blocks until someone reads, so waiting
  // first could hang both.
  std::string out = read_to_end(fds[0]);
  ::close(fds[0]);
  reap(pid);
  return out;
}

}  // namespace corvalent
