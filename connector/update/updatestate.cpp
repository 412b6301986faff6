/*
 * Converts the update state and trial record to and from JSON, and loads "update.json" from a
 * state directory. Writers build each object key by key in the order the header gives, leaving out
 * zero or empty values where it says so. Readers hand base::decodeObject a list of per-key
 * decoders, each writing straight into the target struct. A null value leaves the field at its
 * default. loadUpdateState turns a missing file into an empty state and wraps every other failure
 * with the path. noteFailure counts failed attempts at one version in a row.
 */
#include "connector/update/updatestate.hpp"

#include <fmt/format.h>

#include "internal/base/base64.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

// Nanosecond precision keeps sub-second times exact across a save and load; trailing zeros are
// dropped, so 500ms reads ".5".
std::string timeText(const base::Time& t) { return base::formatRFC3339Nano(t); }

// A null leaves out unchanged, so a zero time stays zero. A non-string is a type error, and text
// that isn't RFC 3339 fails with the parser's own error.
base::JsonField timeField(std::string_view name, base::Time& out) {
  return {name, [&out](const base::Json& v, const std::string& where) -> base::Status {
            if (v.is_null()) return {};
            if (!v.is_string()) return base::fail(base::jsonTypeError(v, where, "time.Time"));
            auto t = base::parseRFC3339(v.get<std::string>());
            if (!t) return base::fail(t.error());
            out = *t;
            return {};
          }};
}

// Byte strings are stored as base64 text; bad base64 fails with the decoder's error, naming the
// offending input byte.
base::JsonField bytesField(std::string_view name, std::string& out) {
  return {name, [&out](const base::Json& v, const std::string& where) -> base::Status {
            if (v.is_null()) return {};
            if (!v.is_string()) return base::fail(base::jsonTypeError(v, where, "[]uint8"));
            auto b = base::base64Decode(v.get<std::string>());
            if (!b) return base::fail(b.error());
            out = std::move(*b);
            return {};
          }};
}

base::JsonField textField(std::string_view name, std::string& out) {
  return {name, [&out](const base::Json& v, const std::string& where) { return base::decodeString(v, where, out); }};
}

base::JsonField intField(std::string_view name, int& out) {
  return {name, [&out](const base::Json& v, const std::string& where) { return base::decodeInt(v, where, out); }};
}

}  // namespace

// "at" uses the same nanosecond RFC 3339 form as every other time here.
base::Json updateEvent::toJSON() const {
  base::Json j = base::Json::object();
  j["from"] = From;
  j["to"] = To;
  j["at"] = timeText(At);
  return j;
}

base::Json updateFailure::toJSON() const {
  base::Json j = base::Json::object();
  j["version"] = Version;
  j["at"] = timeText(At);
  j["error"] = Error;
  j["count"] = Count;
  return j;
}

base::Json updateState::toJSON() const {
  base::Json j = base::Json::object();
  // The index is kept as exact bytes and written as base64, so it is saved unchanged whatever it
  // contains.
  if (!Index.empty()) j["index"] = base::base64Encode(Index);
  if (!Seen.isZero()) j["seen"] = timeText(Seen);
  // since and minute are always written, so an empty state encodes to just these two keys, with
  // the zero time.
  j["since"] = timeText(Since);
  j["minute"] = Minute;
  if (!Checked.isZero()) j["checked"] = timeText(Checked);
  if (!CheckedBy.empty()) j["checkedBy"] = CheckedBy;
  if (!NextCheck.isZero()) j["nextCheck"] = timeText(NextCheck);
  if (!CheckError.empty()) j["checkError"] = CheckError;
  // The nested objects appear only when set; fromJSON leaves a missing or null key as none.
  if (Updated) j["updated"] = Updated->toJSON();
  if (Failed) j["failed"] = Failed->toJSON();
  return j;
}

base::Result<updateState> updateState::fromJSON(const base::Json& j) {
  updateState st;
  // Sets st.Updated only after the whole nested object decodes, so a bad one returns its error and
  // never leaves a partial event.
  auto event = [&st](const base::Json& v, const std::string& where) -> base::Status {
    if (v.is_null()) return {};
    updateEvent e;
    if (auto s = base::decodeObject(v, "updateEvent", where,
                                    {textField("from", e.From), textField("to", e.To), timeField("at", e.At)});
        !s)
      return s;
    st.Updated = std::move(e);
    return {};
  };
  auto failure = [&st](const base::Json& v, const std::string& where) -> base::Status {
    if (v.is_null()) return {};
    updateFailure f;
    if (auto s = base::decodeObject(v, "updateFailure", where,
                                    {textField("version", f.Version), timeField("at", f.At),
                                     textField("error", f.Error), intField("count", f.Count)});
        !s)
      return s;
    st.Failed = std::move(f);
    return {};
  };
  // Each key is paired with the decoder for its field. On any failure the partly filled st is
  // dropped, and only the error is returned.
  if (auto s = base::decodeObject(j, "updateState", "",
                                  {bytesField("index", st.Index),
                                   timeField("seen", st.Seen),
                                   timeField("since", st.Since),
                                   intField("minute", st.Minute),
                                   timeField("checked", st.Checked),
                                   textField("checkedBy", st.CheckedBy),
                                   timeField("nextCheck", st.NextCheck),
                                   textField("checkError", st.CheckError),
                                   {"updated", event},
                                   {"failed", failure}});
      !s)
    return base::fail(s.error());
  return st;
}

base::Json updateTrial::toJSON() const {
  base::Json j = base::Json::object();
  j["from"] = From;
  j["to"] = To;
  j["at"] = timeText(At);
  // No apps is written as null, not an empty list.
  j["apps"] = Apps.empty() ? base::Json(nullptr) : base::Json(Apps);
  j["index"] = base::base64Encode(Index);
  j["sig"] = base::base64Encode(Sig);
  j["namespace"] = Namespace;
  j["starts"] = Starts;
  // A zero Started is left out, and on reading a missing key keeps it zero, so both forms
  // round-trip.
  if (!Started.isZero()) j["started"] = timeText(Started);
  return j;
}

base::Result<updateTrial> updateTrial::fromJSON(const base::Json& j) {
  updateTrial t;
  // Decodes "apps" as a list of strings into t.Apps, each element checked as a string.
  auto apps = [&t](const base::Json& v, const std::string& where) {
    return base::decodeList<std::string>(
        v, where, t.Apps,
        [](const base::Json& e, const std::string& w, std::string& out) { return base::decodeString(e, w, out); });
  };
  if (auto s = base::decodeObject(j, "updateTrial", "",
                                  {textField("from", t.From),
                                   textField("to", t.To),
                                   timeField("at", t.At),
                                   {"apps", apps},
                                   bytesField("index", t.Index),
                                   bytesField("sig", t.Sig),
                                   textField("namespace", t.Namespace),
                                   intField("starts", t.Starts),
                                   timeField("started", t.Started)});
      !s)
    return base::fail(s.error());
  return t;
}

base::Result<updateState> loadUpdateState(const std::string& stateDir) {
  const std::string path = base::joinPath({stateDir, "update.json"});
  auto cantRead = [&path](const base::Error& cause) {
    return base::fail(base::Error::wrapping(fmt::format("can't read {}: {}", path, cause.message()), cause));
  };
  auto data = jsonfile::ReadFile(path);
  if (!data) {
    // A missing file is the start of a fresh installation: an empty state, not an error.
    if (base::isNotExist(data.error())) return updateState{};
    // Every other failure keeps its cause inside the wrapped error, so callers can still test what
    // it was.
    return cantRead(data.error());
  }
  auto parsed = base::parseJSON(*data);
  if (!parsed) return cantRead(parsed.error());
  auto st = updateState::fromJSON(*parsed);
  if (!st) return cantRead(st.error());
  return st;
}

// Past 300 characters the text is cut and "..." added: 301 characters become 300 plus "...", while
// exactly 300 stay as they are.
std::string errorText(const base::Error& err) { return base::clip(err.message(), 300); }

void noteFailure(updateState& st, std::string_view version, const base::Time& at, const base::Error& err) {
  int count = 1;
  // Failing 1.0.1 twice gives 2; a failure of 1.0.2 next starts again at 1. Only the last record
  // is kept.
  if (st.Failed && st.Failed->Version == version) count = st.Failed->Count + 1;
  st.Failed = updateFailure{std::string(version), at, errorText(err), count};
}

}  // namespace connector
