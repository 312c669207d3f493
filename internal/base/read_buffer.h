#pragma once
// Room in a string that a read is about to fill. Answers and outputs of
// many megabytes are read into one string; growing it by doubling copies it
// over and over, and every first touch of a 4 KiB page costs a fault. Large
// buffers here grow four times over (what is not written is never touched)
// and ask the kernel for huge pages before anything lands in them.
//
// Pure; the string's contents are kept.

#include <cstddef>
#include <string>

namespace tavrin::base {

// Makes buf.capacity() at least buf.size() + more.
void reserve_for_read(std::string& buf, std::size_t more);

}  // namespace tavrin::base
