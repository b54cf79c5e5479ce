#pragma once
// One chat-completion call as it crosses from the relay through the application to a local
// model server, and its outcome.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veldrin::inference {

struct Message {
  std::string Role;
  std::string Content;
};

// Receives one piece of a streamed answer; an error refuses the piece and ends the exchange.
using DeltaFunc = std::function<Status(std::string_view delta)>;

struct Call {
  std::string RequestID;  // the relay's id; never sent to the local server
  std::string Model;
  std::vector<Message> Messages;
  std::chrono::milliseconds Timeout{0};  // 0 or less: the default of 120 s
  bool Stream = false;
  DeltaFunc OnDelta;  // may be empty
  // Optional, for a streamed call: asked before each piece of the local server's answer is read.
  // True pauses reading from that server until `resume` (callable from any thread) is called,
  // so a sink that holds enough slows its source instead of filling memory.
  std::function<bool(const std::function<void()>& resume)> HoldBack;
};

struct Result {
  std::string Content;
  std::string FinishReason;
  std::string ErrorCode;     // empty on success
  std::string ErrorMessage;  // user-facing text for ErrorCode
};

}  // namespace veldrin::inference
