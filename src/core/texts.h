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

// The state folder and files. A sign-in that cannot be saved does not take effect.
std::string LoginNotSaved(std::string_view file);  // the state file (or its folder) cannot be written
inline constexpr char LoginTokensNotSaved[] = "无法把登录凭据存入系统凭据存储，本次登录未生效，请确认密钥环可用后重试";
std::string StateFolderRefused(std::string_view dir);
std::string RouteFileUnreadable(std::string_view file);
std::string ClientStateUnreadable(std::string_view file);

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
std::string LocalServerStatus(long status);                  // "本地服务返回 HTTP " + status
std::string ModelNotOnLocalServer(std::string_view modelID);

// Inference routing.
inline constexpr char RouteNotFound[] = "未找到本地模型路由，请先在客户端保存并检测模型";

// The relay connection and the answers the agent gives it.
inline constexpr char RelayConnectFailed[] = "连接 relay 失败";
inline constexpr char RelayStreamOpenFailed[] = "建立 relay 流失败";
inline constexpr char RelayConnectStreamUnavailable[] = "无法打开 Connect 流";
inline constexpr char RelayHelloFailed[] = "发送 hello 失败";
inline constexpr char RelayHelloAckFailed[] = "读取 hello_ack 失败";
inline constexpr char RelayHandshakeNoAck[] = "relay 握手失败: 未收到 hello_ack";
inline constexpr char RelayHeartbeatFailed[] = "发送 heartbeat 失败";
inline constexpr char RelayStreamClosed[] = "relay 流已关闭";
inline constexpr char RelaySendFailed[] = "relay 流写入失败";
inline constexpr char RelayMessageTooLarge[] = "relay 消息过大";
inline constexpr char RelayConnectionClosed[] = "relay 连接已关闭";
std::string RelayCACertUnreadable(std::string_view path);  // "无法读取 relay CA 证书: " + path
std::string RelayAddressInvalid(std::string_view addr);    // "relay 地址无效: \"<addr>\""
std::string RelayHandshakeRefused(std::string_view why);   // "relay 握手失败: " + why
std::string RelayReportedError(std::string_view why);      // "relay 错误: " + why
inline constexpr char HandlerNotConfigured[] = "推理处理器未配置";
inline constexpr char AgentBusy[] = "Agent 同时处理的推理请求已达上限，请稍后重试";
inline constexpr char ResponseTooLarge[] = "本地模型响应过大";

// Forwarding a request to the local model.
inline constexpr char ModelNotConfigured[] = "本地模型地址未配置";
inline constexpr char ModelRequestEncodeFailed[] = "构造本地请求失败";
inline constexpr char ModelResponseReadFailed[] = "读取本地模型响应失败";
inline constexpr char ModelResponseUnreadable[] = "解析本地模型响应失败";
inline constexpr char ModelResponseEmpty[] = "本地模型未返回内容";
inline constexpr char StreamCallbackMissing[] = "流式回调未配置";
inline constexpr char ModelStreamReadFailed[] = "读取本地流式响应失败";
inline constexpr char ModelReportedError[] = "local model reported an error";
inline constexpr char StreamLineTooLong[] = "token too long";
inline constexpr char NoResponse[] = "no response";
std::string ModelRequestFailed(std::string_view cause);  // "本地模型请求失败: " + cause
std::string ModelStatus(long status);                    // "本地模型返回 HTTP " + status
// ModelStatus(status) + ": " + body, the colon even when the body is empty.
std::string ModelStatusQuoting(long status, std::string_view body);
// "本地模型在流式响应中报错", then ": <detail>" when there is one.
std::string ModelStreamError(std::string_view detail);

// Causes from the HTTP client, shown after the text of the failure they caused.
inline constexpr char RequestTimedOut[] = "request timed out";
inline constexpr char TransferStopped[] = "transfer stopped by the reader";
// "<Method> \"<url>\": stopped after <n> redirects"
std::string TooManyRedirects(std::string_view method, std::string_view url, int redirects);
// "parse \"<url>\": <reason>"
std::string URLUnparsable(std::string_view url, std::string_view reason);

}  // namespace veldrin::texts
