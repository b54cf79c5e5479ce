#include "core/texts.h"

namespace veldrin::texts {

std::string Greet(std::string_view name) { return "Hello " + std::string(name) + ", It's show time!"; }

std::string LocalServerUnreachable(std::string_view cause) { return "连接失败: " + std::string(cause); }

std::string LocalServerStatus(long status) { return "本地服务返回 HTTP " + std::to_string(status); }

std::string ModelNotOnLocalServer(std::string_view modelID) { return "未在本地服务中找到模型 " + std::string(modelID); }

}  // namespace veldrin::texts
