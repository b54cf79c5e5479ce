/*
 * Builds the messages that carry a value, such as a path, a status code or a cause, by joining
 * fixed words with the argument. Arguments are inserted unchanged, so a caller passes them in the
 * form the user should see. The result owns its text, and the views passed in need to last only
 * for the call.
 */
#include "core/texts.h"

namespace veldrin::texts {

std::string Greet(std::string_view name) { return "Hello " + std::string(name) + ", It's show time!"; }

std::string LoginNotSaved(std::string_view file) {
  return "无法写入登录状态文件 " + std::string(file) + "，本次登录未生效，请检查该文件后重试";
}

std::string StateFolderRefused(std::string_view dir) {
  return "配置目录 " + std::string(dir) + " 属于其他用户，已拒绝使用：登录状态与模型路由都不会保存";
}

// Tells the user that the file will not be overwritten and that a restart is needed after
// repairing it, so the words must change together with that behaviour.
std::string RouteFileUnreadable(std::string_view file) {
  return "无法读取模型路由文件 " + std::string(file) +
         "（已损坏或不是普通文件），为免丢失数据不会覆盖它；请修复或移走该文件后重启 Veldrin";
}

// Unlike the text for the route file, this one says that the user counts as signed out, and it
// asks for no restart.
std::string ClientStateUnreadable(std::string_view file) {
  return "无法读取登录状态文件 " + std::string(file) + "（已损坏或不是普通文件），已按未登录处理；请修复或移走该文件";
}

std::string LocalServerUnreachable(std::string_view cause) { return "连接失败: " + std::string(cause); }

std::string LocalServerStatus(long status) { return "本地服务返回 HTTP " + std::to_string(status); }

std::string ModelNotOnLocalServer(std::string_view modelID) { return "未在本地服务中找到模型 " + std::string(modelID); }

std::string RelayCACertUnreadable(std::string_view path) { return "无法读取 relay CA 证书: " + std::string(path); }

std::string RelayAddressInvalid(std::string_view addr) { return "relay 地址无效: \"" + std::string(addr) + "\""; }

std::string RelayHandshakeRefused(std::string_view why) { return "relay 握手失败: " + std::string(why); }

std::string RelayReportedError(std::string_view why) { return "relay 错误: " + std::string(why); }

std::string ModelRequestFailed(std::string_view cause) { return "本地模型请求失败: " + std::string(cause); }

std::string ModelStatus(long status) { return "本地模型返回 HTTP " + std::to_string(status); }

std::string ModelStatusQuoting(long status, std::string_view body) {
  // Built on ModelStatus so both texts begin alike: 500 with "busy" ends in "HTTP 500: busy".
  return ModelStatus(status) + ": " + std::string(body);
}

std::string ModelStreamError(std::string_view detail) {
  std::string out = "本地模型在流式响应中报错";
  // Leaves before the separator is added, so the message does not end in a bare colon.
  if (detail.empty()) return out;
  return out + ": " + std::string(detail);
}

std::string TooManyRedirects(std::string_view method, std::string_view url, int redirects) {
  return std::string(method) + " \"" + std::string(url) + "\": stopped after " + std::to_string(redirects) +
         " redirects";
}

std::string URLUnparsable(std::string_view url, std::string_view reason) {
  return "parse \"" + std::string(url) + "\": " + std::string(reason);
}

}  // namespace veldrin::texts
