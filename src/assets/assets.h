#pragma once
// The page's files, embedded in the executable at build time.
#include <cstddef>
#include <optional>
#include <string_view>

namespace veldrin::assets {

struct File {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;
  const unsigned char* gzip;  // the same bytes gzip-compressed at build time, or null
  size_t gzipSize;
  const char* mimeType;  // null: by the path's extension
};

extern const File kFiles[];  // ends with a null path

struct Asset {
  std::string_view data;
  std::string_view gzip;  // empty when compressing did not pay
  std::string_view mimeType;
  // The bundler's content-hashed output: a new build gives it a new name, so it never changes.
  bool immutable = false;
};

// The file for a request path ("/" is "/index.html"); nullopt when there is none.
std::optional<Asset> Find(std::string_view path);

std::string_view MimeTypeFor(std::string_view path);

// "/assets/index-B08bi_iA.css": under /assets/, with an 8-character hash after a '-' in its name.
bool IsContentHashed(std::string_view path);

}  // namespace veldrin::assets
