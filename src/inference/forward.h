#pragma once
// Forwarding of one chat-completion call to a local model server's OpenAI-compatible endpoint.
// Every outcome is a Result: failures travel as an error code and a user-facing message.
// Thread-safe: calls may run at once from many threads, sharing one client.
#include <functional>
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

// Receives a call's outcome.
using DoneFunc = std::function<void(Result)>;

// Starts the call on `client`'s loop and returns at once; the Result of the matching operation
// above goes to `done`, exactly once: on the loop thread, or on this one when the call ends before
// anything is sent. A streamed call's OnDelta and HoldBack run on the loop thread and must not
// block. The messages move into the local server's request body, which then holds the only copy
// of the prompt. `ctx` must stay valid until `done` has been called.
void StartChatCompletion(const Context& ctx, http::Client& client, const Endpoint& to, Call call, DoneFunc done);

std::string chatCompletionsURL(std::string_view baseURL);

// The local server's request body: keys in the order its request documents give, no messages
// being a null. Consumes the messages' texts.
veldrin::Result<std::string> requestBody(Call& call, bool stream);

}  // namespace veldrin::inference
