/*
 * Serves interface files from a table of Brotli streams held in memory. A request path is first
 * resolved to an entry, whose stream is then unpacked into a new string; the Content-Type lookup
 * stands apart and works from the file name alone. Nothing is cached here, so each call unpacks
 * again.
 */
#include "desktop/asset_table/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tavrin::asset_table {
namespace {

const AssetEntry* find_exact(const AssetTable& table, std::string_view path) {
  for (const auto& e : table.entries) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

}  // namespace

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
  // An empty path becomes "/", so front() below has a character to read.
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (const auto* e = find_exact(table, p)) return e;
  if (const auto* e = find_exact(table, p + ".html")) return e;
  // "/docs" and "/docs/" both end up trying "/docs/index.html"; "/" shrinks to nothing and tries
  // "/index.html".
  std::string dir = p;
  if (dir.back() == '/') dir.pop_back();
  if (const auto* e = find_exact(table, dir + "/index.html")) return e;
  return find_exact(table, table.entry_page);
}

base::Result<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t decoded = out.size();
  // decoded goes in as the room available and comes back as the bytes written. A stream needing
  // more room fails; a shorter one succeeds and is caught by the size comparison.
  auto rc = BrotliDecoderDecompress(entry.size, entry.data, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) {
    return base::error(std::string("decompress interface file ") + entry.path +
                       ": damaged Brotli stream");
  }
  return out;
}

const char* mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The size test keeps the subtraction from wrapping on short paths.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tavrin::asset_table
