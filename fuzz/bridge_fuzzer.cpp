// The bridge's argument reading: any body for any method, through the table and the page's record
// decoders, as the headless server and the window hand it over.
#include <cstdint>
#include <iterator>
#include <string_view>

#include "bridge/table.h"
#include "clientmodel/clientmodel.h"

using namespace veldrin;

namespace {

// The decoded record is dropped and success answers null, so what varies in the reply is the
// decoder's error. A new input type needs only another Add line with its own T.
template <class T>
bridge::Table::Handler record() {
  return [](const Context&, const json::Json& args) -> Result<json::OrderedJson> {
    auto r = clientmodel::FromJSON<T>(args.at(0));
    if (!r) return Fail(r.error());
    return json::OrderedJson(nullptr);
  };
}

// Built on the first call and then shared by every later input in the process, so a handler must
// keep no state, or a failure would not repeat from its input alone.
const bridge::Table& table() {
  static const bridge::Table t = [] {
    bridge::Table t;
    t.Add("Str", 1, [](const Context&, const json::Json& args) -> Result<json::OrderedJson> {
      auto s = bridge::StringArg(args, 0);
      if (!s) return Fail(s.error());
      return json::OrderedJson(*s);
    });
    // Both arguments are read before either is checked, and one fixed text answers whichever was
    // bad.
    t.Add("Two", 2, [](const Context&, const json::Json& args) -> Result<json::OrderedJson> {
      auto a = bridge::StringArg(args, 0), b = bridge::StringArg(args, 1);
      if (!a || !b) return Fail("bad");
      return json::OrderedJson(*a + *b);
    });
    t.Add("None", 0,
          [](const Context&, const json::Json&) -> Result<json::OrderedJson> { return json::OrderedJson(nullptr); });
    t.Add("Save", 1, record<clientmodel::SaveModelDraftInput>());
    t.Add("Detect", 1, record<clientmodel::DetectModelInput>());
    t.Add("Discover", 1, record<clientmodel::DiscoverProviderModelsInput>());
    return t;
  }();
  return t;
}

}  // namespace

// The first byte picks the method modulo 7 and the rest is the body: 9 gives index 2, "None", and
// 6 gives "Nope", which table() never adds. A single byte means an empty body. Changing the length
// or order of kMethods changes what saved inputs select.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kMethods[] = {"Str", "Two", "None", "Save", "Detect", "Discover", "Nope"};
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto reply = table().Call(Context::Background(), kMethods[data[0] % std::size(kMethods)], body);
  (void)json::Dump(reply.result);
  return 0;
}
