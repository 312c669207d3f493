#pragma once
// The interface files compiled into a program. A generated source defines one
// AssetTable whose entries hold each file Brotli-compressed under its absolute
// path in the page's origin ("/index.html"). Lookup never touches the disk.
// Tables are immutable and may be read from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::asset_table {

struct AssetEntry {
  const char* path;           // absolute, "/assets/index-abc.js"
  const char* mime_type;      // full Content-Type value
  const unsigned char* data;  // Brotli stream
  std::size_t size;           // compressed size
  std::size_t original_size;  // decompressed size
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  const char* entry_page = "/index.html";
};

// Finds the entry for a request path (query and fragment already removed).
// A path not in the table is tried with ".html" appended, then with
// "/index.html" appended, and finally answered with the entry page. Returns
// nullptr only when the table lacks the entry page too.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path);

// The file's bytes. Fails when the stream is damaged or its size differs from
// the recorded one.
base::Result<std::string> decompress_asset(const AssetEntry& entry);

// Content-Type for a file name, by extension; "application/octet-stream" when
// unknown. Text types carry "; charset=utf-8".
const char* mime_type_for(std::string_view path);

}  // namespace tavrin::asset_table
