#pragma once
// The one operation through which the relay hands a chat-completion request to whoever serves it.
#include <functional>

#include "core/context.h"
#include "core/texts.h"
#include "inference/types.h"

namespace veldrin::relay {

// Implementations of HandleInference:
//  - return once the call is finished and report failures only through ErrorCode/ErrorMessage;
//  - for a streamed call, call OnDelta once per non-empty piece, in order, stop at the first piece
//    it refuses, and return only after the last OnDelta call;
//  - may be called from many threads at once.
// A handler that can run calls without a thread each also implements StartInference, and the
// relay then uses it instead: the same rules, except that it returns at once and hands the Result
// to `done` (exactly once, from any thread, after the last OnDelta call); OnDelta and HoldBack may
// then be called from a thread shared by many calls, which they never block.
class InferenceHandler {
 public:
  using DoneFunc = std::function<void(inference::Result)>;
  virtual ~InferenceHandler() = default;
  virtual inference::Result HandleInference(const Context& ctx, const inference::Call& call) = 0;
  // False: not implemented, nothing was started, `call` and `done` are untouched.
  virtual bool StartInference(const Context& ctx, inference::Call& call, DoneFunc& done) {
    (void)ctx, (void)call, (void)done;
    return false;
  }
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
