/*
 * Binds the application's commands to the names the page calls them by. Each entry takes JSON
 * arguments, turns them into the types the command expects, runs it, and turns the outcome back
 * into JSON or an error. The small helpers in AppMethods cover the common shapes: no argument, one
 * string, one record. Bad arguments are marked with ErrBadArguments as their cause, which is how
 * Table::Call tells them from a command that failed.
 */
#include "bridge/app_methods.h"

namespace veldrin::bridge {
namespace {

using namespace veldrin::clientmodel;

// A record argument: an object (unknown members ignored, missing ones empty) or null.
template <class T>
Result<T> recordArg(const Json& args, size_t i) {
  // Table::Call has compared the argument count before the handler runs, so this element exists.
  const Json& v = args[i];
  if (v.is_null()) return T{};
  if (!v.is_object())
    return Fail(Error::WithCause("argument " + std::to_string(i + 1) + " must be an object", ErrBadArguments()));
  auto r = FromJSON<T>(v);
  // The converter's text is kept, but wrapped so that the failure counts as a bad argument.
  if (!r) return Fail(Error::WithCause(r.error().Text(), ErrBadArguments()));
  return r;
}

template <class T>
Result<OrderedJson> reply(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return ToJSON(*r);
}

Result<OrderedJson> reply(const Status& s) {
  if (!s) return Fail(s.error());
  // A command with nothing to return answers JSON null on success.
  return OrderedJson(nullptr);
}

}  // namespace

Table AppMethods(app::App& app) {
  Table t;
  // The helpers hold `t` by reference and are used only inside this function; the handlers they
  // store own their `fn`.
  auto noArgs = [&t](std::string name, std::function<Result<OrderedJson>()> fn) {
    t.Add(std::move(name), 0, [fn = std::move(fn)](const Context&, const Json&) { return fn(); });
  };
  // A null argument reaches `fn` as an empty string, because StringArg reads it so.
  auto idArg = [&t](std::string name, std::function<Result<OrderedJson>(const std::string&)> fn) {
    t.Add(std::move(name), 1, [fn = std::move(fn)](const Context&, const Json& args) -> Result<OrderedJson> {
      auto id = StringArg(args, 0);
      if (!id) return Fail(id.error());
      return fn(*id);
    });
  };
  // `In` appears only inside the std::function type and cannot be deduced from a lambda, so the
  // calls below name it through operator().
  auto recordMethod = [&t]<class In>(std::string name, std::function<Result<OrderedJson>(const In&)> fn) {
    t.Add(std::move(name), 1, [fn = std::move(fn)](const Context&, const Json& args) -> Result<OrderedJson> {
      auto in = recordArg<In>(args, 0);
      if (!in) return Fail(in.error());
      return fn(*in);
    });
  };

  // The command returns a plain value; wrapping it in a Result lets the reply template accept it.
  // The relay status and warnings below do the same.
  noArgs("GetSessionStatus", [&app] { return reply(Result<SessionStatusDTO>(app.GetSessionStatus())); });
  t.Add("Login", 2, [&app](const Context&, const Json& args) -> Result<OrderedJson> {
    auto user = StringArg(args, 0);
    if (!user) return Fail(user.error());
    auto pass = StringArg(args, 1);
    if (!pass) return Fail(pass.error());
    return reply(app.Login(*user, *pass));
  });
  noArgs("Logout", [&app] { return reply(app.Logout()); });
  idArg("Greet", [&app](const std::string& name) -> Result<OrderedJson> { return OrderedJson(app.Greet(name)); });
  noArgs("ListModels", [&app] { return reply(app.ListModels()); });
  idArg("GetModel", [&app](const std::string& id) { return reply(app.GetModel(id)); });
  recordMethod.operator()<SaveModelDraftInput>(
      "SaveModelDraft", [&app](const SaveModelDraftInput& in) { return reply(app.SaveModelDraft(in)); });
  recordMethod.operator()<DiscoverProviderModelsInput>(
      "DiscoverProviderModels",
      [&app](const DiscoverProviderModelsInput& in) { return reply(app.DiscoverProviderModels(in)); });
  recordMethod.operator()<DetectModelInput>("DetectModel",
                                            [&app](const DetectModelInput& in) { return reply(app.DetectModel(in)); });
  idArg("PublishModel", [&app](const std::string& id) { return reply(app.PublishModel(id)); });
  idArg("DelistModel", [&app](const std::string& id) { return reply(app.DelistModel(id)); });
  idArg("DeleteModel", [&app](const std::string& id) { return reply(app.DeleteModel(id)); });
  noArgs("ConnectRelay", [&app] { return reply(app.ConnectRelay()); });
  noArgs("DisconnectRelay", [&app]() -> Result<OrderedJson> {
    app.DisconnectRelay();
    return OrderedJson(nullptr);
  });
  noArgs("RelayStatus", [&app] { return reply(Result<RelayStatusDTO>(app.RelayStatus())); });
  noArgs("RelayActivity", [&app] { return reply(Result<std::vector<RelayActivityEntry>>(app.RelayActivity())); });
  noArgs("StateWarnings", [&app] { return reply(Result<std::vector<StateWarningDTO>>(app.StateWarnings())); });
  return t;
}

}  // namespace veldrin::bridge
