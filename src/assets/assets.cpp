/*
 * Finds an embedded page file by request path and gathers what is needed to serve it: bytes, gzip
 * form, MIME type and whether its content is fixed for that name. The views handed out point into
 * static data, so nothing is copied.
 */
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

bool IsContentHashed(std::string_view path) {
  constexpr std::string_view kDir = "/assets/";
  constexpr size_t kHash = 8;
  if (!text::hasPrefix(path, kDir)) return false;
  std::string_view name = path.substr(kDir.size());
  if (name.find('/') != std::string_view::npos) return false;
  auto dot = name.rfind('.');
  // The shortest name accepted has one character, a '-' and the hash before the dot:
  // "a-B08bi_iA.css" has its dot at 10 and passes, "-B08bi_iA.css" has it at 9 and does not.
  if (dot == std::string_view::npos || dot < kHash + 2) return false;
  std::string_view stem = name.substr(0, dot);
  // The '-' is checked at a fixed place rather than searched for, since the hash may contain one
  // itself.
  if (stem[stem.size() - kHash - 1] != '-') return false;
  for (char c : stem.substr(stem.size() - kHash))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::optional<Asset> Find(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const File* f = kFiles; f->path; ++f) {
    if (path != f->path) continue;
    Asset a;
    a.data = std::string_view(reinterpret_cast<const char*>(f->data), f->size);
    if (f->gzip) a.gzip = std::string_view(reinterpret_cast<const char*>(f->gzip), f->gzipSize);
    // A type given in the table wins over the extension.
    a.mimeType = f->mimeType ? std::string_view(f->mimeType) : MimeTypeFor(path);
    a.immutable = IsContentHashed(path);
    return a;
  }
  return std::nullopt;
}

}  // namespace veldrin::assets
