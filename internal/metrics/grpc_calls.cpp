/*
 * Counts finished RPCs by hooking into a gRPC server: the factory gives each RPC its own
 * interceptor, which adds one to the process-wide registry at the point where the status is about
 * to be sent.
 */
#include "internal/metrics/grpc_calls.h"

#include <grpcpp/support/status.h>

#include "internal/metrics/metrics.h"

namespace metrics {
namespace {

using grpc::experimental::InterceptionHookPoints;

class CallCounter final : public grpc::experimental::Interceptor {
 public:
  explicit CallCounter(grpc::experimental::ServerRpcInfo* info) : info(info) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      Get().GrpcCall(info->method(), static_cast<int>(methods->GetSendStatus().error_code()));
    }
    // Needed on every hook point, counted or not: a batch that is not let through stalls its RPC.
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info;
};

class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the raw pointer.
    return new CallCounter(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGrpcCallCounter() {
  return std::make_unique<CallCounterFactory>();
}

}  // namespace metrics
