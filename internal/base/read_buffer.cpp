/*
 * Grows a string ahead of a read, building large buffers separately so that the huge-page advice
 * comes before the copy.
 */
#include "internal/base/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tavrin::base {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;

// Advice only: where huge pages are off or the range too small, nothing
// changes.
void advise_huge(std::string& buf) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buf.data());
  // madvise needs a page-aligned start, so from rounds up and to rounds down, which keeps the
  // range inside the buffer.
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + buf.capacity()) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void reserve_for_read(std::string& buf, std::size_t more) {
  const std::size_t need = buf.size() + more;
  if (need <= buf.capacity()) return;
  // A full 600 KiB buffer doubles to 1200 KiB; a full 1 MiB one goes to 4 MiB.
  const std::size_t cap = std::max(need, buf.capacity() * (buf.capacity() < kLarge ? 2 : 4));
  if (cap < kLarge) {
    buf.reserve(cap);
    return;
  }
  std::string grown;
  grown.reserve(cap);
  advise_huge(grown);
  grown.append(buf);
  buf.swap(grown);
}

}  // namespace tavrin::base
