#pragma once
// Every text the user reads, keyed by what it means. Components name the entry, never the words,
// so a reader finds every message here and a translation has one place to go.
//
// Adding one: a constant (`inline constexpr char Name[] = "...";`, usable as const char*,
// std::string_view and std::string) or, for a text with a value inside, a function declared here
// and defined in texts.cpp.
#include <string>
#include <string_view>

namespace veldrin::texts {

// Signing in and the session.
inline constexpr char SessionExpired[] = "登录已过期，请重新登录";
inline constexpr char CredentialsRequired[] = "请输入用户名和密码";
inline constexpr char AgentNotRegistered[] = "Agent 尚未注册，请重新登录";
std::string Greet(std::string_view name);  // "Hello <name>, It's show time!"

// Control-plane failures.
inline constexpr char ControlPlaneConflict[] = "资源冲突，请刷新后重试";
inline constexpr char ControlPlaneNotFound[] = "请求的资源不存在";
inline constexpr char ControlPlaneUnauthorized[] = "用户名或密码错误，或登录已过期";
inline constexpr char ControlPlaneUnavailable[] = "服务端暂不可用，请稍后重试";
inline constexpr char ControlPlaneFailed[] = "网络或服务异常，请稍后重试";

// The model editor's form.
inline constexpr char DraftFieldsRequired[] = "请填写展示名称、模型标识与服务地址";
inline constexpr char ServiceURLRequired[] = "服务地址不能为空";
inline constexpr char ServiceURLScheme[] = "服务地址必须以 http:// 或 https:// 开头";
inline constexpr char DetectNeedsModel[] = "请先填写模型配置";
inline constexpr char ModelIDRequired[] = "请选择模型标识";
inline constexpr char ProviderModelIDRequired[] = "modelId 不能为空";

// Listing and probing a local server's models.
inline constexpr char NoModelsFound[] = "未发现可用模型";
inline constexpr char ModelListUnavailable[] = "无法从本地服务获取模型列表";
inline constexpr char OpenAIModelListUnreadable[] = "解析 OpenAI 兼容模型列表失败";
inline constexpr char OllamaModelListUnreadable[] = "解析 Ollama 模型列表失败";
inline constexpr char TGIModelListMissing[] = "TGI 服务未返回 OpenAI 兼容模型列表，请确认端点或手动填写模型标识";
inline constexpr char LocalServerReadFailed[] = "读取本地服务响应失败";
std::string LocalServerUnreachable(std::string_view cause);  // "连接失败: " + cause
std::string LocalServerStatus(long status);                 // "本地服务返回 HTTP " + status
std::string ModelNotOnLocalServer(std::string_view modelID);

// Inference routing.
inline constexpr char RouteNotFound[] = "未找到本地模型路由，请先在客户端保存并检测模型";

}  // namespace veldrin::texts
