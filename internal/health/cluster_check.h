// The readiness check of a Redis Cluster: the cluster says it serves every slot, and every
// master the slot map names answers. Runs on the caller's thread, bounded by its context.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/redis/cluster.h"

namespace health {

// A master that does not answer gets one map refresh and a second try: after a failover the
// map the pod holds may still name the master that is gone.
core::Status CheckCluster(const core::Context& ctx, redis::ClusterClient& cluster);

}  // namespace health
