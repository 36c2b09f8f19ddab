/*
 * Converts control-protocol messages to and from JSON. On the way out, encode_control_message
 * opens one object, writes "op" from the message's variant index, and lets Encoder add that
 * alternative's members to the same object. On the way in, decode_control_message parses the text
 * and passes the root to read_message, which finds the op either as an object member or as the
 * first array element; read_variant then switches on that index and reads fields against
 * shapes[op]. Every name table is indexed by an enum value or variant index, so its order must
 * follow the order of those types.
 */
#include "proto/control.hpp"

#include <array>

#include "base/json/write.hpp"
#include "proto/entries.hpp"

namespace wardend::proto {
namespace {

// Indexed by ControlMessage's variant index (op_name) and by read_variant's switch, so entry k,
// shapes[k] and the k-th alternative must describe the same message.
constexpr std::array<std::string_view, 5> ops = {"heartbeat", "open_workspace", "workspace_opened", "close_workspace",
                                                 "ping"};
// Indexed by the DaemonStatus::State value; entry 2 ("degraded") is the one state that carries a
// detail, which is why its expectation text below is empty.
constexpr std::array<std::string_view, 5> states = {"provisioning", "online", "degraded", "untrusted", "offline"};
// The expected-type text reported when a state that takes no detail arrives with a non-null one;
// only read_status uses it, at the state's index.
constexpr std::array<std::string_view, 5> unit_state_expectations = {
    "unit variant DaemonStatus::Provisioning", "unit variant DaemonStatus::Online", "",
    "unit variant DaemonStatus::Untrusted", "unit variant DaemonStatus::Offline"};
constexpr std::array<std::string_view, 3> tiers = {"micro_vm", "container", "process"};
constexpr std::array<std::string_view, 7> codes = {"disk_floor",     "image_pull",    "concurrency_limit", "unsupported",
                                                   "not_configured", "runtime_error", "host_busy"};
// Parallel to codes: the same OpenFailureCode index gives the wire name there and the log name
// here.
constexpr std::array<std::string_view, 7> code_log_names = {"DiskFloor",     "ImagePull",    "ConcurrencyLimit",
                                                            "Unsupported",   "NotConfigured", "RuntimeError",
                                                            "HostBusy"};

// A member's position in each list is the index i that the reader callbacks switch on, so
// reordering a list means renumbering the cases; the members flagged false are the ones the
// writers may leave out.
constexpr json::Field heartbeat_fields[] = {{"daemon"},  {"org"}, {"status"},          {"tier"},
                                            {"version"}, {"ts"},  {"metrics"},         {"reports", false},
                                            {"running_workspace_ids", false}};
constexpr json::Field open_fields[] = {{"workspace"}, {"image", false}, {"policy", false}, {"env", false}};
constexpr json::Field opened_fields[] = {{"workspace"}, {"ok"}, {"reason", false}, {"code", false}};
constexpr json::Field close_fields[] = {{"workspace"}};
constexpr json::Field ping_fields[] = {{"ts"}};
constexpr std::array<json::Shape, 5> shapes = {
    json::Shape{"struct Heartbeat", heartbeat_fields},
    json::Shape{"struct variant ControlMessage::OpenWorkspace", open_fields},
    json::Shape{"struct variant ControlMessage::WorkspaceOpened", opened_fields},
    json::Shape{"struct variant ControlMessage::CloseWorkspace", close_fields},
    json::Shape{"struct variant ControlMessage::Ping", ping_fields},
};

// ---- writing ----

void write_status(std::string& out, const DaemonStatus& status) {
  // Writes {"state": ...} and adds "detail" only for Degraded; every other state's detail is
  // dropped, matching what read_status accepts.
  json::ObjectWriter w(out);
  w.member("state", states[static_cast<std::size_t>(status.state)]);
  if (status.state == DaemonStatus::State::Degraded) w.member("detail", status.detail);
  w.end();
}

// Writes only the alternative's members; the object and its "op" member are opened and closed by
// encode_control_message around the visit.
struct Encoder {
  json::ObjectWriter& w;

  void operator()(const Heartbeat& h) const {
    w.member("daemon", h.daemon);
    w.member("org", h.org.str());
    write_status(w.key("status"), h.status);
    w.member("tier", tier_name(h.tier));
    w.member("version", h.version);
    write_ts_entry(w, h.ts);
    write_metrics(w.key("metrics"), h.metrics);
    // Both are left out when empty or absent, so a heartbeat with no reports and no id list
    // carries neither key.
    if (!h.reports.empty()) json::write_array(w.key("reports"), h.reports, write_report);
    if (h.running_workspace_ids) json::write_array(w.key("running_workspace_ids"), *h.running_workspace_ids);
  }
  void operator()(const OpenWorkspace& o) const {
    write_workspace_entry(w, o.workspace);
    w.member("image", o.image);
    if (o.policy) write_policy(w.key("policy"), *o.policy);
    if (o.env) {
      json::ObjectWriter ew(w.key("env"));
      for (const auto& [name, value] : *o.env) ew.member(name, value);
      ew.end();
    }
  }
  void operator()(const WorkspaceOpened& o) const {
    write_workspace_entry(w, o.workspace);
    w.member("ok", o.ok);
    w.member("reason", o.reason);
    if (o.code) w.member("code", code_name(*o.code));
  }
  void operator()(const CloseWorkspace& c) const { write_workspace_entry(w, c.workspace); }
  void operator()(const Ping& p) const { write_ts_entry(w, p.ts); }
};

// ---- reading ----

DaemonStatus read_status(const json::Reader& r, const json::Value& v) {
  // Accepts an object with "state" and optional "detail" (other keys are skipped), or a
  // two-element array [state, detail].
  const json::Value* state = nullptr;
  const json::Value* detail = nullptr;
  std::size_t index = 0;
  if (v.kind() == json::Kind::object) {
    for (const json::Member& m : v.as_object()) {
      const json::Value** slot = m.key == "state" ? &state : m.key == "detail" ? &detail : nullptr;
      if (!slot) continue;
      if (*slot) r.duplicate_field(m.value, m.key);
      *slot = &m.value;
    }
    if (!state) r.missing_field(v, "state");
    index = r.unit_variant(*state, states);
  } else if (v.kind() == json::Kind::array) {
    const json::Array& a = v.as_array();
    // Short and long arrays get separate messages; exactly two elements passes both checks.
    if (a.size() < 2) r.invalid_length(v, a.size(), "adjacently tagged enum DaemonStatus");
    if (a.size() > 2) r.invalid_length(v, a.size(), "2 elements in sequence");
    // In the array form the detail is always present as a[1], so a non-degraded state needs a null
    // second element, e.g. ["online", null].
    index = r.identifier(a[0], states, true);
    detail = &a[1];
  } else {
    r.invalid_type(v, "adjacently tagged enum DaemonStatus");
  }
  DaemonStatus status{static_cast<DaemonStatus::State>(index), {}};
  // Degraded requires a string detail; any other state accepts a missing or null detail and
  // reports a wrong type otherwise.
  if (status.state == DaemonStatus::State::Degraded) {
    if (!detail) r.missing_field(v, "detail");
    status.detail = r.string(*detail);
  } else if (detail && !detail->is_null()) {
    r.invalid_type(*detail, unit_state_expectations[index]);
  }
  return status;
}

Heartbeat read_heartbeat(const json::Reader& r, const json::Value& at, auto&& fields) {
  std::optional<Uuid> daemon;
  std::optional<OrgId> org;
  DaemonStatus status;
  IsolationTier tier{};
  std::string version;
  std::int64_t ts = 0;
  ResourceMetrics metrics;
  std::vector<RuntimeReport> reports;
  std::optional<std::vector<Uuid>> running;
  // Fields that are never visited keep the defaults above; daemon and org start empty and are
  // dereferenced when the Heartbeat is built.
  r.fields(at, fields, shapes[0], [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: daemon = r.uuid(f); break;
      case 1: org = read_org_id(r, f); break;
      case 2: status = read_status(r, f); break;
      case 3: tier = static_cast<IsolationTier>(r.unit_variant(f, tiers)); break;
      case 4: version = r.string(f); break;
      case 5: ts = r.integer<std::int64_t>(f); break;
      case 6: metrics = read_metrics(r, f); break;
      case 7: reports = r.array(f, [&](const json::Value& x) { return read_report(r, x); }); break;
      case 8:
        running = r.optional(f, [&](const json::Value& x) {
          return r.array(x, [&](const json::Value& id) { return r.uuid(id); });
        });
        break;
    }
  });
  return Heartbeat{*daemon, std::move(*org), std::move(status), tier, std::move(version), ts, metrics,
                   std::move(reports), std::move(running)};
}

template <class Fields>
ControlMessage read_variant(const json::Reader& r, const json::Value& at, std::size_t op, const Fields& fields) {
  // shapes[op] supplies the member names and the optional flags that r.fields matches against, in
  // the same order as the case numbers below.
  const json::Shape& shape = shapes[op];
  switch (op) {
    case 0: return read_heartbeat(r, at, fields);
    case 1: {
      OpenWorkspace o;
      r.fields(at, fields, shape, [&](std::size_t i, const json::Value& f) {
        switch (i) {
          case 0: o.workspace = r.uuid(f); break;
          case 1: o.image = r.optional(f, [&](const json::Value& x) { return r.string(x); }); break;
          case 2: o.policy = r.optional(f, [&](const json::Value& x) { return read_policy(r, x); }); break;
          case 3:
            o.env = r.optional(f, [&](const json::Value& x) {
              std::map<std::string, std::string> env;
              // A name given twice keeps its later value.
              r.map(x, [&](const std::string& name, const json::Value& value) { env[name] = r.string(value); });
              return env;
            });
            break;
        }
      });
      return o;
    }
    case 2: {
      WorkspaceOpened o;
      r.fields(at, fields, shape, [&](std::size_t i, const json::Value& f) {
        switch (i) {
          case 0: o.workspace = r.uuid(f); break;
          case 1: o.ok = r.boolean(f); break;
          case 2: o.reason = r.optional(f, [&](const json::Value& x) { return r.string(x); }); break;
          case 3:
            o.code = r.optional(f, [&](const json::Value& x) { return static_cast<OpenFailureCode>(r.unit_variant(x, codes)); });
            break;
        }
      });
      return o;
    }
    case 3: {
      CloseWorkspace c;
      r.fields(at, fields, shape, [&](std::size_t, const json::Value& f) { c.workspace = r.uuid(f); });
      return c;
    }
    default: {
      Ping p;
      r.fields(at, fields, shape, [&](std::size_t, const json::Value& f) { p.ts = r.integer<std::int64_t>(f); });
      return p;
    }
  }
}

// Object form: every member, "op" included, is handed to r.fields. Array form: the fields follow
// positionally, e.g. ["ping", 5] selects op 4 and sets ts to 5.
ControlMessage read_message(const json::Reader& r, const json::Value& v) {
  if (v.kind() == json::Kind::object) {
    // "op" may stand anywhere; the other members are the alternative's fields, and "op" is not among them.
    const json::Object& members = v.as_object();
    std::optional<std::size_t> op;
    for (const json::Member& m : members) {
      if (m.key != "op") continue;
      if (op) r.duplicate_field(m.value, "op");
      op = r.identifier(m.value, ops, false);
    }
    if (!op) r.missing_field(v, "op");
    return read_variant(r, v, *op, std::span<const json::Member>(members));
  }
  if (v.kind() == json::Kind::array) {
    const json::Array& elements = v.as_array();
    // An empty array has no op to read and is reported as a missing "op".
    if (elements.empty()) r.missing_field(v, "op");
    std::size_t op = r.identifier(elements[0], ops, false);
    return read_variant(r, v, op, std::span<const json::Value>(elements).subspan(1));
  }
  // Any value that is neither an object nor an array is rejected here.
  r.invalid_type(v, "internally tagged enum ControlMessage");
}

}  // namespace

// Each lookup uses at(), so an enum or variant index outside its table throws std::out_of_range
// instead of reading past the array.
std::string_view tier_name(IsolationTier tier) { return tiers.at(static_cast<std::size_t>(tier)); }
std::string_view code_name(OpenFailureCode code) { return codes.at(static_cast<std::size_t>(code)); }
std::string_view code_log_name(OpenFailureCode code) { return code_log_names.at(static_cast<std::size_t>(code)); }
std::string_view op_name(const ControlMessage& message) { return ops.at(message.index()); }

// "op" is written first, so every encoded message starts with its tag even though the reader
// accepts it in any position.
void encode_control_message(const ControlMessage& message, std::string& out) {
  json::ObjectWriter w(out);
  w.member("op", op_name(message));
  std::visit(Encoder{w}, message);
  w.end();
}

// The reserve only sets the starting capacity; longer messages grow the string as usual.
std::string encode_control_message(const ControlMessage& message) {
  std::string out;
  out.reserve(128);
  encode_control_message(message, out);
  return out;
}

ControlMessage decode_control_message(std::string_view bytes) {
  return json::read_text(bytes, false, read_message);
}

}  // namespace wardend::proto
