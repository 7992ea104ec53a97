// The buffer a command's argument body is read into.
#pragma once

#include <cstddef>
#include <memory>

namespace corvalent {

// `size` bytes of private anonymous memory that end right at an inaccessible
// page: a write even one byte past the end faults instead of landing in other
// memory. Only the pages written take memory. Null when it cannot be mapped.
std::shared_ptr<char> map_guarded_buffer(std::size_t size);

}  // namespace corvalent
