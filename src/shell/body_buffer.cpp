#include "shell/body_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace corvalent {

std::shared_ptr<char> map_guarded_buffer(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t writable = (size + page - 1) / page * page;
  const std::size_t mapped = writable + page;  // the last page stays inaccessible
  void* base = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (writable > 0 && ::mprotect(base, writable, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(base, mapped);
    return nullptr;
  }
  // The buffer starts where its last byte is the one before the guard page.
  char* start = static_cast<char*>(base) + (writable - size);
  return std::shared_ptr<char>(start, [base, mapped](char*) { ::munmap(base, mapped); });
}

}  // namespace corvalent
