/*
 * Writes and reads WorkspacePolicy and its nested parts as JSON. Each reader pairs a constexpr
 * field table with a Shape and switches on the field index it is handed, so each table's order and
 * its switch must agree. NetPolicy is read differently: it is an internally tagged object whose
 * "kind" tag is found by hand before the rest is read. write_policy matches this by writing "kind"
 * and adding "endpoints" only for an allowlist.
 */
#include "proto/policy.hpp"

#include <array>

#include "proto/entries.hpp"

namespace wardend::proto {
namespace {

// read_policy's switch relies on these positions, 0 for workspace through 8 for resources.
constexpr json::Field policy_fields[] = {{"workspace"}, {"ro_paths"},  {"rw_paths"},        {"mounts"},
                                         {"exec_roots"}, {"cgroup_id"}, {"net"},            {"devices", false},
                                         {"resources", false}};
constexpr json::Shape policy_shape{"struct WorkspacePolicy", policy_fields};
constexpr json::Field mount_fields[] = {{"source"}, {"target"}, {"read_only"}};
constexpr json::Shape mount_shape{"struct MountSpec", mount_fields};
constexpr json::Field device_fields[] = {{"nvidia_gpus", false}};
constexpr json::Shape device_shape{"struct DevicePolicy", device_fields};
constexpr json::Field resource_fields[] = {{"memory_mb", false}, {"cpus", false}};
constexpr json::Shape resource_shape{"struct ResourcePolicy", resource_fields};
constexpr json::Field allowlist_fields[] = {{"endpoints"}};
constexpr json::Shape allowlist_shape{"struct variant NetPolicy::Allowlist", allowlist_fields};
// Indexed by NetPolicy::Kind, both when writing and when casting the matched identifier back, so
// the enum order must match.
constexpr std::array<std::string_view, 4> net_kinds = {"deny", "relay_only", "allowlist", "open"};

MountSpec read_mount(const json::Reader& r, const json::Value& v) {
  MountSpec m;
  r.record(v, mount_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: m.source = r.string(f); break;
      case 1: m.target = r.string(f); break;
      case 2: m.read_only = r.boolean(f); break;
    }
  });
  return m;
}

DevicePolicy read_devices(const json::Reader& r, const json::Value& v) {
  DevicePolicy d;
  // The shape has one field, so the index is ignored.
  r.record(v, device_shape, [&](std::size_t, const json::Value& f) { d.nvidia_gpus = r.integer<std::uint32_t>(f); });
  return d;
}

ResourcePolicy read_resources(const json::Reader& r, const json::Value& v) {
  ResourcePolicy p;
  r.record(v, resource_shape, [&](std::size_t i, const json::Value& f) {
    // Index 0 is memory_mb; any other index is cpus.
    if (i == 0) {
      p.memory_mb = r.optional(f, [&](const json::Value& x) { return r.integer<std::uint64_t>(x); });
    } else {
      p.cpus = r.optional(f, [&](const json::Value& x) { return r.integer<std::uint32_t>(x); });
    }
  });
  return p;
}

// An object tagged by "kind", which may stand anywhere among its members.
NetPolicy read_net(const json::Reader& r, const json::Value& v) {
  // Anything but an object is refused before the tag search.
  if (v.kind() != json::Kind::object) r.invalid_type(v, "internally tagged enum NetPolicy");
  const json::Value* tag = nullptr;
  // Scans every member for "kind"; a second one is reported as a duplicate rather than overwriting
  // the first.
  for (const json::Member& m : v.as_object()) {
    if (m.key != "kind") continue;
    if (tag) r.duplicate_field(m.value, "kind");
    tag = &m.value;
  }
  if (!tag) r.missing_field(v, "kind");
  NetPolicy net;
  // identifier returns the tag's position in net_kinds, which becomes the Kind; for example,
  // "allowlist" gives 2.
  net.kind = static_cast<NetPolicy::Kind>(r.identifier(*tag, net_kinds, true));
  if (net.kind == NetPolicy::Kind::Allowlist) {
    // Only the allowlist kind reads more members, through allowlist_shape over the whole object;
    // for the other three kinds no member besides "kind" is read.
    r.fields(v, std::span<const json::Member>(v.as_object()), allowlist_shape,
             [&](std::size_t, const json::Value& f) { net.endpoints = r.strings(f); });
  }
  return net;
}

void write_strings(std::string& out, const std::vector<std::string>& list) { json::write_array(out, list); }

}  // namespace

void write_policy(std::string& out, const WorkspacePolicy& p) {
  json::ObjectWriter w(out);
  // Members are written in policy_fields order, with the tables shared with the reader so that the
  // two stay in step.
  write_workspace_entry(w, p.workspace);
  write_strings(w.key("ro_paths"), p.ro_paths);
  write_strings(w.key("rw_paths"), p.rw_paths);
  json::write_array(w.key("mounts"), p.mounts, [](std::string& o, const MountSpec& m) {
    json::ObjectWriter mw(o);
    mw.member("source", m.source);
    mw.member("target", m.target);
    mw.member("read_only", m.read_only);
    mw.end();
  });
  write_strings(w.key("exec_roots"), p.exec_roots);
  w.member("cgroup_id", p.cgroup_id);
  {
    json::ObjectWriter nw(w.key("net"));
    // The name comes from the same table the reader matches against, so every kind round-trips.
    nw.member("kind", net_kinds[static_cast<std::size_t>(p.net.kind)]);
    if (p.net.kind == NetPolicy::Kind::Allowlist) write_strings(nw.key("endpoints"), p.net.endpoints);
    nw.end();
  }
  // devices and resources are left out when empty; read_policy then leaves them unset, since its
  // optional reader is not called for a missing member.
  if (p.devices) {
    json::ObjectWriter dw(w.key("devices"));
    dw.member("nvidia_gpus", p.devices->nvidia_gpus);
    dw.end();
  }
  if (p.resources) {
    json::ObjectWriter rw(w.key("resources"));
    rw.member("memory_mb", p.resources->memory_mb);
    rw.member("cpus", p.resources->cpus);
    rw.end();
  }
  w.end();
}

WorkspacePolicy read_policy(const json::Reader& r, const json::Value& v) {
  WorkspacePolicy p;
  r.record(v, policy_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      // The workspace id is read with r.uuid.
      case 0: p.workspace = r.uuid(f); break;
      case 1: p.ro_paths = r.strings(f); break;
      case 2: p.rw_paths = r.strings(f); break;
      // Each mount element goes through read_mount, whose shape lists source, target and
      // read_only.
      case 3: p.mounts = r.array(f, [&](const json::Value& m) { return read_mount(r, m); }); break;
      case 4: p.exec_roots = r.strings(f); break;
      case 5: p.cgroup_id = r.string(f); break;
      case 6: p.net = read_net(r, f); break;
      case 7: p.devices = r.optional(f, [&](const json::Value& x) { return read_devices(r, x); }); break;
      case 8: p.resources = r.optional(f, [&](const json::Value& x) { return read_resources(r, x); }); break;
    }
  });
  return p;
}

}  // namespace wardend::proto
