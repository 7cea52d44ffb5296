/*
 * Runs one pass of PINGs over the slot map's masters plus a cluster_state query to the first, and
 * repeats a failed pass once after a map refresh.
 */
#include "internal/health/cluster_check.h"

#include <string>

namespace health {
namespace {

core::Status checkOnce(const core::Context& ctx, redis::ClusterClient& cluster) {
  auto masters = cluster.Masters();
  if (masters.empty()) return core::Fail("redis: no cluster master serves a slot");
  for (const auto& node : masters) {
    if (auto r = node->Do(ctx, {"PING"}); !r) return core::Fail(r.error());
  }
  // front() exists here: an empty list has returned above.
  auto info = masters.front()->Do(ctx, {"CLUSTER", "INFO"});
  if (!info) return core::Fail(info.error());
  if (info->str.find("cluster_state:ok") == std::string::npos) {
    return core::Fail("redis: cluster_state is not ok");
  }
  return {};
}

}  // namespace

core::Status CheckCluster(const core::Context& ctx, redis::ClusterClient& cluster) {
  if (auto st = checkOnce(ctx, cluster); st) return st;
  // A failed refresh reports its own error, not the first pass's.
  if (auto refreshed = cluster.Refresh(ctx); !refreshed) return refreshed;
  return checkOnce(ctx, cluster);
}

}  // namespace health
