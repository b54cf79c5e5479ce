#pragma once
// The one operation through which the relay hands a chat-completion request to whoever serves it.
#include "core/context.h"
#include "core/texts.h"
#include "inference/types.h"

namespace veldrin::relay {

// Implementations:
//  - return once the call is finished and report failures only through ErrorCode/ErrorMessage;
//  - for a streamed call, call OnDelta once per non-empty piece, in order, from the calling thread,
//    stop at the first piece it refuses, and return only after the last OnDelta call;
//  - may be called from many threads at once.
class InferenceHandler {
 public:
  virtual ~InferenceHandler() = default;
  virtual inference::Result HandleInference(const Context& ctx, const inference::Call& call) = 0;
};

inline constexpr const char* kHandlerNotConfiguredCode = "HANDLER_NOT_CONFIGURED";

// Used when no handler is installed: refuses every call without calling OnDelta.
class noopInferenceHandler final : public InferenceHandler {
 public:
  inference::Result HandleInference(const Context&, const inference::Call&) override {
    inference::Result r;
    r.ErrorCode = kHandlerNotConfiguredCode;
    r.ErrorMessage = texts::HandlerNotConfigured;
    return r;
  }
};

}  // namespace veldrin::relay
