/*
 * Builds the JavaScript that gives the page its `window.veldrin` object. The script is a constant
 * text with one placeholder, which PageRuntimeScript replaces with the rendering mode; a second
 * constant, with the test hooks, is appended on request. In the page, calls travel as JSON text
 * through one WebKit message handler and window requests through another, and each reply comes
 * back as a Promise.
 */
#include "shell/page_runtime.h"

namespace veldrin::shell {
namespace {

// The script does nothing when its message handler is missing or `window.veldrin` already exists,
// so running it twice in a document is harmless. A call without arguments still sends an array:
// call("x") posts {"method":"x","args":[]}. A reply whose `error` is a string rejects the Promise;
// otherwise its `result` is returned. The mousedown listener runs in the capture phase, so it sees
// the press before handlers on the elements inside.
constexpr const char* kRuntime = R"js(
// Veldrin's page runtime, present only inside the desktop window: its presence is how the page
// knows it runs there.
//
//   window.veldrin.call(method, argsArray) -> Promise
//     resolves with the command's result, parsed from JSON; rejects with the error's plain text
//     (a string, never an Error object).
//   window.veldrin.runtime.setDarkAppearance()
//   window.veldrin.runtime.setLightAppearance()
//   window.veldrin.runtime.setBackgroundColour(r, g, b, a)   integers 0..255 each
//   window.veldrin.runtime.startWindowDrag()
//     The window requests return Promises the page need not wait for.
//   window.veldrin.runtime.rendering   "hardware" or "software" (the CPU draws the page: no GPU)
//     A fact, not a request: read-only and left out of the runtime's enumerable members.
//
// Drag region: a primary-button press on an element inside one marked `data-window-drag` starts
// moving the window, unless the nearest marked ancestor carries `data-window-no-drag` (buttons and
// other actions inside the region).
((options) => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.veldrin || window.veldrin) return;
  const bridge = handlers.veldrin;
  const windowChannel = handlers.veldrinWindow;
  const asText = (e) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));
  // `window` follows the frame to its next document; a call made by an earlier document settles
  // never, so its handlers cannot run against the page that replaced it.
  const ownDocument = document;
  const gone = () => window.document !== ownDocument;
  const never = () => new Promise(() => {});

  const call = (method, args) => {
    let message;
    try {
      message = JSON.stringify({ method: String(method), args: args === undefined ? [] : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return bridge.postMessage(message).then(
      (reply) => {
        if (gone()) return never();
        let answer;
        try {
          answer = JSON.parse(reply);
        } catch (e) {
          throw asText(e);
        }
        if (answer && typeof answer.error === "string") throw answer.error;
        return answer ? answer.result : undefined;
      },
      (e) => {
        if (gone()) return never();
        throw asText(e);
      },
    );
  };

  const request = (name, args) =>
    windowChannel.postMessage(JSON.stringify({ request: name, args })).then(
      () => undefined,
      (e) => {
        throw asText(e);
      },
    );

  const runtime = {
    setDarkAppearance: () => request("setDarkAppearance", []),
    setLightAppearance: () => request("setLightAppearance", []),
    setBackgroundColour: (r, g, b, a) => request("setBackgroundColour", [r, g, b, a]),
    startWindowDrag: () => request("startWindowDrag", []),
  };
  Object.defineProperty(runtime, "rendering", { value: options.rendering, enumerable: false });
  Object.freeze(runtime);

  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const marked = event.target.closest("[data-window-drag], [data-window-no-drag]");
      if (!marked || marked.hasAttribute("data-window-no-drag")) return;
      runtime.startWindowDrag().catch(() => {});
    },
    true,
  );

  Object.defineProperty(window, "veldrin", {
    value: Object.freeze({ call, runtime }),
    enumerable: true,
  });
})(OPTIONS);
)js";

// Kept apart from the runtime so that a page without test hooks never receives this text. It also
// checks for its own message handler and defines nothing when that is absent.
constexpr const char* kTestHooks = R"js(
(() => {
  "use strict";
  const test = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veldrinTest;
  if (!test) return;
  Object.defineProperty(window, "veldrinTest", {
    value: Object.freeze({ windowState: () => test.postMessage("windowState").then((t) => JSON.parse(t)) }),
  });
})();
)js";

}  // namespace

std::string PageRuntimeScript(bool testHooks, Rendering rendering) {
  std::string s = kRuntime;
  // The last "OPTIONS" is the argument of the closing call, and 7 is its length; text added after
  // it must not contain that word. For "hardware" the script ends in ({ rendering: "hardware" }).
  // The name goes between the quotes unescaped, so it must hold no quote or backslash. This runs
  // before the hooks are appended, so the search covers the runtime alone.
  s.replace(s.rfind("OPTIONS"), 7, "{ rendering: \"" + std::string(RenderingName(rendering)) + "\" }");
  if (testHooks) s += kTestHooks;
  return s;
}

}  // namespace veldrin::shell
