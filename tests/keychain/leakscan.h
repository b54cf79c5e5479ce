#pragma once
// Finds secrets in files: every test that hands tokens or keys to a store checks afterwards that
// none of them reached a file it wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veldrin::testing {

// "path (secret #i)" for every regular file under `root` holding one of `secrets`; the secrets
// themselves never appear in the result, so a failure message does not print them.
inline std::vector<std::string> FilesHoldingSecrets(const std::filesystem::path& root,
                                                    const std::vector<std::string>& secrets) {
  std::vector<std::string> hits;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return hits;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string content = buf.str();
    for (size_t i = 0; i < secrets.size(); ++i) {
      if (!secrets[i].empty() && content.find(secrets[i]) != std::string::npos)
        hits.push_back(it->path().string() + " (secret #" + std::to_string(i) + ")");
    }
  }
  return hits;
}

}  // namespace veldrin::testing
