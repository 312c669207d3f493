/*
 * Compresses each text with Brotli into strings the object owns and fills the table with raw
 * pointers to them, so the table is usable only while the object lives.
 */
#pragma once
// An AssetTable built at run time from (path, text) pairs,
// compressed the way asset_pack does. Tests only.

#include <brotli/encode.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "desktop/asset_table/assets.h"

namespace tavrin::testing {

class TestAssets {
 public:
  explicit TestAssets(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, text] : files) {
      paths_.push_back(path);
      std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
      // Holds the buffer's capacity going in and the compressed size coming out, to which the
      // string is then cut.
      std::size_t n = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const uint8_t*>(text.data()), &n,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(n);
      packed_.push_back(std::move(out));
      entries_.push_back({paths_.back().c_str(), asset_table::mime_type_for(paths_.back()),
                          reinterpret_cast<const unsigned char*>(packed_.back().data()),
                          packed_.back().size(), text.size()});
    }
    table_.entries = entries_;
  }
  const asset_table::AssetTable& table() const { return table_; }

 private:
  // Entries point into these strings. A deque keeps its elements in place on push_back; a growing
  // vector would move them, and a short string's bytes with them.
  std::deque<std::string> paths_, packed_;
  std::vector<asset_table::AssetEntry> entries_;
  asset_table::AssetTable table_;
};

}  // namespace tavrin::testing
