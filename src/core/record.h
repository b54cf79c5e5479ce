#pragma once
// JSON records from one description. A record type R says once which members it has, in the
// order they are written:
//
//   void Fields(auto& v, json::Like<R> auto& r) { v("id", r.ID); v("name", r.Name); ... }
//
// and both Write (record to JSON) and Read (JSON to record) walk that list, so a new member is
// one line. Member types: std::string, bool, int64_t, Time, std::optional<Time> (left out when
// absent), std::vector<std::string> (written [] when empty), another described record, and
// std::optional of one (left out when absent).
//
// A string member may carry a third argument saying how it is stored: `json::OmitEmpty` (written
// only when not empty), `json::ReadOnly` (read, never written: a secret kept elsewhere) or
// `json::WrittenBlank` (always written as ""). Readers read every member the same way.
//
// Reading: members in any order and in any letter case (an exact match winning), unknown ones
// ignored, missing or null ones left empty; a member of the wrong type is an error naming it.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace veldrin::json {

// `T` is `R` or `const R`: one description serves the writer (const) and the reader.
template <class T, class R>
concept Like = std::same_as<std::remove_const_t<T>, R>;

// How a string member is written (see above).
enum class Stored { OmitEmpty, ReadOnly, WrittenBlank };
inline constexpr Stored OmitEmpty = Stored::OmitEmpty;
inline constexpr Stored ReadOnly = Stored::ReadOnly;
inline constexpr Stored WrittenBlank = Stored::WrittenBlank;

namespace detail {
struct Probe {
  template <class... T>
  void operator()(const char*, T&&...) {}
};
}  // namespace detail

template <class R>
concept Described = requires(detail::Probe p, R& r) {
  Fields(p, r);
};

// How a reader words and ranks its failures.
struct ReadStyle {
  // The text for a record that is neither an object nor null; `record` is the name given to Read
  // or the member holding a nested record.
  std::string (*notObject)(const Json& j, std::string_view record);
  // true: a nested record's or list's failure reads "<member>: <cause>" and wins over a failure of
  // a plain member. false: the first failure in description order wins, unwrapped.
  bool nestedFirst = true;
};

template <class J, Described R>
Result<J> Write(const R& r);

template <Described R>
Status Read(const Json& j, R& out, const ReadStyle& style, std::string_view record = "");

namespace detail {

template <class J>
class Writer {
 public:
  J obj = J::object();
  std::optional<Error> err;

  void operator()(const char* name, const std::string& v) { obj[name] = v; }
  void operator()(const char* name, const std::string& v, Stored how) {
    switch (how) {
      case Stored::OmitEmpty:
        if (!v.empty()) obj[name] = v;
        return;
      case Stored::ReadOnly: return;
      case Stored::WrittenBlank: obj[name] = ""; return;
    }
  }
  void operator()(const char* name, bool v) { obj[name] = v; }
  void operator()(const char* name, int64_t v) { obj[name] = v; }
  void operator()(const char* name, const Time& t) {
    auto s = t.FormatRFC3339();
    if (!s) {
      keep(Error::Wrap(name, s.error()));
      return;
    }
    obj[name] = *s;
  }
  void operator()(const char* name, const std::optional<Time>& t) {
    if (t) (*this)(name, *t);
  }
  void operator()(const char* name, const std::vector<std::string>& v) {
    J list = J::array();
    for (const auto& s : v) list.push_back(s);
    obj[name] = std::move(list);
  }
  template <Described R>
  void operator()(const char* name, const R& r) {
    auto v = Write<J>(r);
    if (!v) {
      keep(v.error());
      return;
    }
    obj[name] = std::move(*v);
  }
  template <Described R>
  void operator()(const char* name, const std::optional<R>& r) {
    if (r) (*this)(name, *r);
  }

 private:
  void keep(Error e) {
    if (!err) err = std::move(e);
  }
};

class Reader {
 public:
  Reader(const Json& j, const ReadStyle& style) : j_(j), style_(style) {}
  std::optional<Error> flat, nested;

  void operator()(const char* name, std::string& out) { keepFlat(ReadString(j_, name, out)); }
  void operator()(const char* name, std::string& out, Stored) { (*this)(name, out); }
  void operator()(const char* name, bool& out) { keepFlat(ReadBool(j_, name, out)); }
  void operator()(const char* name, int64_t& out) { keepFlat(ReadInt(j_, name, out)); }
  void operator()(const char* name, std::optional<Time>& out) { keepFlat(ReadTime(j_, name, out)); }
  void operator()(const char* name, Time& out) {
    std::optional<Time> t;
    keepFlat(ReadTime(j_, name, t));
    if (t) out = *t;
  }
  void operator()(const char* name, std::vector<std::string>& out) {
    const Json* m = member(name);
    if (!m) return;
    if (!m->is_array()) return keepNested(name, Error::New("json: member \"" + std::string(name) + "\" is not a list"));
    for (const auto& e : *m) {
      if (!e.is_string())
        return keepNested(name,
                          Error::New("json: member \"" + std::string(name) + "\" holds a value that is not a string"));
      out.push_back(e.get<std::string>());
    }
  }
  template <Described R>
  void operator()(const char* name, R& out) {
    const Json* m = member(name);
    if (!m) return;
    if (auto st = Read(*m, out, style_, name); !st) keepNested(name, st.error(), true);
  }
  template <Described R>
  void operator()(const char* name, std::optional<R>& out) {
    const Json* m = member(name);
    if (!m) return;
    R v;
    if (auto st = Read(*m, v, style_, name); !st) return keepNested(name, st.error(), true);
    out = std::move(v);
  }

  Status done() const {
    if (style_.nestedFirst && nested) return Fail(*nested);
    if (flat) return Fail(*flat);
    return {};
  }

 private:
  // Null reads as absent, for lists and nested records alike.
  const Json* member(const char* name) const {
    const Json* m = Member(j_, name);
    return (m && !m->is_null()) ? m : nullptr;
  }
  bool failed() const { return flat || nested; }
  void keepFlat(const Status& s) {
    if (!s && !failed()) flat = s.error();
  }
  void keepNested(const char* name, const Error& e, bool record = false) {
    if (!style_.nestedFirst) {
      if (!failed()) flat = e;
      return;
    }
    if (!nested) nested = record ? Error::Wrap(name, e) : e;
  }

  const Json& j_;
  const ReadStyle& style_;
};

}  // namespace detail

template <class J, Described R>
Result<J> Write(const R& r) {
  detail::Writer<J> w;
  Fields(w, r);
  if (w.err) return Fail(*w.err);
  return std::move(w.obj);
}

// Null reads as the empty record.
template <Described R>
Status Read(const Json& j, R& out, const ReadStyle& style, std::string_view record) {
  if (!j.is_null() && !j.is_object()) return Fail(style.notObject(j, record));
  detail::Reader r(j, style);
  Fields(r, out);
  return r.done();
}

namespace detail {

template <class From>
struct Copier {
  const char* name;
  const From& value;
  bool done = false;
  template <class T, class... Tag>
  void operator()(const char* n, T& to, Tag...) {
    if constexpr (std::is_same_v<T, From>) {
      if (!done && std::string_view(n) == name) {
        to = value;
        done = true;
      }
    }
  }
};

template <class To>
struct CopyInto {
  To& to;
  template <class T, class... Tag>
  void operator()(const char* name, const T& v, Tag...) {
    Copier<T> c{name, v};
    Fields(c, to);
  }
};

}  // namespace detail

// Copies every member of `from` to the member of `to` with the same JSON name and type; the
// others stay as they are. For near-copies of one record, such as a reply and the page's view.
template <Described From, Described To>
void CopyByName(const From& from, To& to) {
  detail::CopyInto<To> c{to};
  Fields(c, from);
}

}  // namespace veldrin::json
