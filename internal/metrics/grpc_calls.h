// Counts every gRPC call of the server by method and status (an interceptor, so that the
// health and reflection services count too). Runs on gRPC's threads.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

namespace metrics {

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGrpcCallCounter();

}  // namespace metrics
