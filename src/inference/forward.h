#pragma once
// Forwarding of one chat-completion call to a local model server's OpenAI-compatible endpoint.
// Every outcome is a Result: failures travel as an error code and a user-facing message.
// Thread-safe: calls may run at once from many threads, sharing one client.
#include <string>
#include <string_view>

#include "core/context.h"
#include "httpclient/client.h"
#include "inference/types.h"

namespace veldrin::inference {

// Where a call goes: the local server's base address and the key it wants (may be empty).
struct Endpoint {
  std::string_view BaseURL;
  std::string_view APIKey;
};

// Sends the call through `client`, whose idle connections are reused: the application keeps one
// client for every call, so a local server is not dialled anew for each request.
Result ForwardChatCompletion(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call);

// Hands each piece to call.OnDelta as soon as it arrives; the Result has no Content.
Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call);
// The same, handing each piece to `onDelta` instead of call.OnDelta (a caller that wraps the
// callback need not copy the call and its messages).
Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call,
                                   const DeltaFunc& onDelta);

std::string chatCompletionsURL(std::string_view baseURL);

}  // namespace veldrin::inference
