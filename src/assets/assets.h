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
};

extern const File kFiles[];  // ends with a null path

struct Asset {
  std::string_view data;
  std::string_view mimeType;
};

// The file for a request path ("/" is "/index.html"); nullopt when there is none.
std::optional<Asset> Find(std::string_view path);

std::string_view MimeTypeFor(std::string_view path);

}  // namespace veldrin::assets
