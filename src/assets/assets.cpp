#include "assets/assets.h"

#include "core/text.h"

namespace veldrin::assets {

std::string_view MimeTypeFor(std::string_view path) {
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& t : kTypes)
    if (text::hasSuffix(path, t.ext)) return t.mime;
  return "application/octet-stream";
}

std::optional<Asset> Find(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const File* f = kFiles; f->path; ++f) {
    if (path == f->path)
      return Asset{std::string_view(reinterpret_cast<const char*>(f->data), f->size), MimeTypeFor(path)};
  }
  return std::nullopt;
}

}  // namespace veldrin::assets
