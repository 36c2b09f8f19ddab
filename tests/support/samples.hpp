// Records shared by the wire tests: the documented policy, a full failure report, and a helper that turns a
// refused read into its message.
#pragma once

#include <string>

#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "proto/policy.hpp"
#include "proto/report.hpp"
#include "support/thrown.hpp"

namespace wardend::testing {

// Every value set here appears in example_policy_json: rw_paths is left empty and shows there as
// an empty array, and the second resource value is nullopt and is left out of the JSON, so that
// only memory_mb remains.
inline proto::WorkspacePolicy example_policy() {
  proto::WorkspacePolicy p;
  p.workspace = Uuid::parse("6f1c2a4e-0b7d-4c33-9a57-2f0e8d1b3c45");
  p.ro_paths = {"/opt/data"};
  p.mounts = {proto::MountSpec{"/srv/cache", "/cache", true}};
  p.exec_roots = {"/usr/bin"};
  p.cgroup_id = "ws-a";
  p.net = proto::NetPolicy{proto::NetPolicy::Kind::Allowlist, {"10.0.0.5:443"}};
  p.devices = proto::DevicePolicy{1};
  p.resources = proto::ResourcePolicy{2048, std::nullopt};
  return p;
}

// The JSON form of example_policy() on one compact line, split over adjacent raw literals that
// join with nothing between them; the Allowlist kind is written in lower case and the device count
// appears as nvidia_gpus.
inline const std::string example_policy_json =
    R"({"workspace":"6f1c2a4e-0b7d-4c33-9a57-2f0e8d1b3c45","ro_paths":["/opt/data"],"rw_paths":[],)"
    R"("mounts":[{"source":"/srv/cache","target":"/cache","read_only":true}],"exec_roots":["/usr/bin"],)"
    R"("cgroup_id":"ws-a","net":{"kind":"allowlist","endpoints":["10.0.0.5:443"]},"devices":{"nvidia_gpus":1},)"
    R"("resources":{"memory_mb":2048}})";

// Telemetry keys are inserted "b" before "a", and the nested object lists "z" before "y" and "d"
// before "c", so that sample_report_json can show whether they come out sorted; the message holds
// quotes that must come out escaped.
inline proto::RuntimeReport sample_report() {
  proto::RuntimeReport r;
  r.report_id = "6d1f0c8e-2a4b-4c5d-8e9f-0a1b2c3d4e5f";
  r.timestamp = "2026-01-01T00:00:00.000000Z";
  r.severity = "critical";
  r.name = "daemon.workspace_exited";
  r.module = "daemon_sandbox::oci";
  r.message = "workspace exited \"unexpectedly\"";
  r.runtime = "wardend";
  r.layer = "daemon";
  r.build = "0.1.7";
  r.error = proto::RuntimeReportError{"BackendError", "exit status 1", std::nullopt, "fp-1"};
  r.identifiers = proto::RuntimeReportIdentifiers{"0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d"};
  r.telemetry["b"] = json::Value(std::uint64_t{2});
  r.telemetry["a"] = json::parse(R"({"z":1,"y":[{"d":null,"c":1.5}]})");
  r.occurrence_count = 3;
  return r;
}

// The JSON of sample_report(): camelCase member names, a leading "version":1 that the record does
// not set, the error's nullopt member left out, telemetry keys sorted at every depth (a before b,
// y before z, c before d), and the quotes in the message escaped.
inline const std::string sample_report_json =
    R"({"version":1,"reportId":"6d1f0c8e-2a4b-4c5d-8e9f-0a1b2c3d4e5f","timestamp":"2026-01-01T00:00:00.000000Z",)"
    R"("severity":"critical","name":"daemon.workspace_exited","module":"daemon_sandbox::oci",)"
    R"("message":"workspace exited \"unexpectedly\"","runtime":"wardend","layer":"daemon","build":"0.1.7",)"
    R"("error":{"type":"BackendError","message":"exit status 1","fingerprint":"fp-1"},)"
    R"("identifiers":{"workspaceId":"0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d"},)"
    R"("telemetry":{"a":{"y":[{"c":1.5,"d":null}],"z":1},"b":2},"occurrenceCount":3})";

}  // namespace wardend::testing
