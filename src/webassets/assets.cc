/*
 * Finds gzipped files in a table built into the program and unpacks them on demand. Lookups scan
 * the table from the start, and nothing is cached: each successful Read inflates into a new
 * string.
 */
#include "webassets/assets.h"

#include <zlib.h>

namespace tarnwick::webassets {

extern const Asset kAssets[];
extern const size_t kAssetCount;

const Asset* Find(std::string_view path) {
  for (size_t i = 0; i < kAssetCount; ++i) {
    if (path == kAssets[i].path) return &kAssets[i];
  }
  return nullptr;
}

bool HasFolder(std::string_view folder) {
  // The slash keeps "pub" from matching "public/chat.css".
  std::string prefix = std::string(folder) + "/";
  for (size_t i = 0; i < kAssetCount; ++i) {
    if (std::string_view(kAssets[i].path).starts_with(prefix)) return true;
  }
  return false;
}

Result<std::string> Read(const Asset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(asset.gzip));
  zs.avail_in = static_cast<uInt>(asset.gzip_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  // With Z_FINISH, a recorded size smaller than the content stops short of Z_STREAM_END, so it
  // fails here instead of giving a truncated result.
  if (rc != Z_STREAM_END) return Error(std::string("inflate ") + asset.path + " failed");
  return out;
}

Result<std::string> Read(std::string_view path) {
  const Asset* a = Find(path);
  if (a == nullptr) return Error("asset " + std::string(path) + " not found", ErrorCode::kNotFound);
  return Read(*a);
}

}  // namespace tarnwick::webassets
