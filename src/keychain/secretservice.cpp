/*
 * Runs blocking libsecret calls on one background thread so that callers can give up after a time
 * limit. Store, Read and Remove each go through call(), which queues a Job and waits on it; the
 * worker takes jobs in order, runs the matching do function and publishes the outcome in the Job.
 * Caller and worker share the Job by shared_ptr, so either may let go of it first. Library errors
 * are sorted into refused access, timeout or unavailable.
 */
#include "keychain/secretservice.h"

#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace veldrin::keychain {
namespace {

using Outcome = Result<std::optional<std::string>>;

const SecretSchema* schema() {
  // Value initialization leaves the entries after "account" with a null name, which is how
  // libsecret finds the end of the attribute list.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kSchemaName;
    v.flags = SECRET_SCHEMA_NONE;  // the schema name is stored and matched, so items stay ours
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

void wipe(std::string& s) {
  // A plain memset before clear() could be optimized away, and clear() alone leaves the bytes in
  // the buffer.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

Error fromGError(const GError* e) {
  std::string detail = e->message ? e->message : "unknown failure";
  // Refusals are picked out first and cancellation second; whatever remains counts as unavailable.
  bool denied = (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
                (e->domain == G_DBUS_ERROR &&
                 (e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED)) ||
                (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_PERMISSION_DENIED);
  if (denied) return Error::WithCause("credential store refused access: " + detail, ErrAccessDenied());
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
    return Error::WithCause("credential store call canceled after the time limit", ErrTimeout());
  return Error::WithCause("credential store unavailable (Secret Service over D-Bus): " + detail, ErrUnavailable());
}

Error takeGError(GError* e) {
  Error out = fromGError(e);
  g_error_free(e);
  return out;
}

Error lockedError(const std::string& item) {
  return Error::WithCause("credential store refused access: the keyring holding \"" + item + "\" is locked",
                          ErrAccessDenied());
}

// The caller owns the returned table and must unref it; the final nullptr ends the variadic list.
GHashTable* attributesFor(const std::string& item) {
  return secret_attributes_build(schema(), "service", std::string(kService).c_str(), "account", item.c_str(), nullptr);
}

enum class Op { Store, Read, Remove };

// The first three fields are set before the job is queued and not changed afterwards; mu guards
// started, done, abandoned and out. The destructor runs in whichever thread drops the last
// reference, so a late result is wiped even when its caller has long returned.
struct Job {
  Op op{};
  std::string item;
  std::string secret;
  GCancellable* cancel = g_cancellable_new();

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  std::optional<Outcome> out;

  ~Job() {
    wipe(secret);
    if (out && out->has_value() && out->value()) wipe(*out->value());
    g_object_unref(cancel);
  }
};

Outcome doRead(const std::string& item, GCancellable* cancel) {
  GHashTable* attrs = attributesFor(item);
  GError* err = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(nullptr, schema(), attrs, flags, cancel, &err);
  g_hash_table_unref(attrs);
  if (err) return Fail(takeGError(err));
  if (!items) return std::optional<std::string>();
  // A locked item comes back without its secret when unlocking was refused.
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
  // The value holds its own reference, so the items can be released before it is read.
  g_list_free_full(items, g_object_unref);
  if (!value) return Fail(lockedError(item));
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // Built from the explicit length, so a secret containing zero bytes is kept whole.
  std::optional<std::string> out(std::in_place, data, len);
  secret_value_unref(value);  // libsecret wipes its copy
  return out;
}

Outcome doStore(const std::string& item, const std::string& secret, GCancellable* cancel) {
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = std::string(kService) + ": " + item;
  GError* err = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel,
                                                  &err, "service", std::string(kService).c_str(), "account",
                                                  item.c_str(), nullptr);
  secret_value_unref(value);
  if (err) return Fail(takeGError(err));
  if (!ok) return Fail(lockedError(item));  // a dismissed prompt fails without an error
  return std::optional<std::string>();
}

Outcome doRemove(const std::string& item, GCancellable* cancel) {
  GHashTable* attrs = attributesFor(item);
  GError* err = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GList* items = secret_service_search_sync(nullptr, schema(), attrs, flags, cancel, &err);
  g_hash_table_unref(attrs);
  if (err) return Fail(takeGError(err));
  // Deletes every match, so no duplicate is left for a later Read to find. No match means no
  // iterations and success; a failure midway leaves the earlier deletions in effect.
  for (GList* l = items; l; l = l->next) {
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), cancel, &err)) {
      g_list_free_full(items, g_object_unref);
      if (err) return Fail(takeGError(err));
      return Fail(lockedError(item));
    }
  }
  g_list_free_full(items, g_object_unref);
  return std::optional<std::string>();
}

// One thread for every libsecret call of the process. It is never joined and its state never
// destroyed: it may sit in a D-Bus call that nothing can interrupt, and it uses nothing but this
// state and the jobs it shares with their callers.
class Worker {
 public:
  static Worker& Get() {
    static Worker* w = new Worker();
    return *w;
  }

  void Submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Worker() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        // Taken out under the lock but run without it, so Submit never waits behind a slow D-Bus
        // call.
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        // Checking abandoned and setting started under one lock leaves two cases when a caller
        // gives up: it sees started and cancels, or the job is skipped here.
        std::lock_guard lk(job->mu);
        if (job->abandoned) continue;  // its caller gave up before it started
        job->started = true;
      }
      // Runs without job->mu, which the caller must reacquire to return from its timed wait.
      Outcome out = run(*job);
      // Cancelled without its own time limit running out: the session bus connection it shares was
      // cancelled while an earlier call that ran out of time was setting it up, and it keeps that
      // failure while anything holds it. That is the store being unreachable, not this call timing out.
      if (!out && out.error().Is(ErrTimeout()) && !g_cancellable_is_cancelled(job->cancel))
        out = Fail(
            Error::WithCause("credential store unavailable (Secret Service over D-Bus): the connection was "
                             "abandoned by an earlier call that ran out of time",
                             ErrUnavailable()));
      {
        std::lock_guard lk(job->mu);
        job->out = std::move(out);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  static Outcome run(Job& job) {
    switch (job.op) {
      case Op::Store: return doStore(job.item, job.secret, job.cancel);
      case Op::Read: return doRead(job.item, job.cancel);
      case Op::Remove: return doRemove(job.item, job.cancel);
    }
    return Fail("unknown credential store operation");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
};

std::string formatLimit(std::chrono::milliseconds d) {
  // 5000 ms gives "5s", while 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The limit covers time spent queued as well as running, so a call stuck on the worker can use up
// the limit of those behind it.
Outcome call(Op op, std::string_view item, std::string_view secret, std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>();
  job->op = op;
  job->item = std::string(item);
  job->secret = std::string(secret);
  Worker::Get().Submit(job);

  std::unique_lock lk(job->mu);
  if (job->cv.wait_for(lk, limit, [&] { return job->done; })) return std::move(*job->out);
  job->abandoned = true;
  bool started = job->started;
  lk.unlock();
  // Done after unlocking, since the worker needs the lock to finish. The operation may complete
  // just before the cancel, so a Store that reports a timeout may still have taken effect.
  if (started) g_cancellable_cancel(job->cancel);
  return Fail(Error::WithCause(
      "credential store did not answer within " + formatLimit(limit) + " (Secret Service over D-Bus)", ErrTimeout()));
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(SecretServiceOptions opts) : opts_(opts) {}

Status SecretServiceKeychain::Store(std::string_view item, std::string_view secret) {
  auto r = call(Op::Store, item, secret, opts_.timeout);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::optional<std::string>> SecretServiceKeychain::Read(std::string_view item) {
  // The result passes through unchanged, so a missing item stays a success with nullopt.
  return call(Op::Read, item, {}, opts_.timeout);
}

Status SecretServiceKeychain::Remove(std::string_view item) {
  auto r = call(Op::Remove, item, {}, opts_.timeout);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace veldrin::keychain
