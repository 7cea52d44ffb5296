/*
 * Splits each pattern into the two keys of a nested map, then finds a request's handler by path
 * first and method second. When either lookup fails, a small helper coroutine writes the 404 or
 * 405 instead. An empty method key matches whatever method is left, so it is tried last.
 */
#include "internal/http/router.h"

#include <set>

namespace http {

void Router::Handle(std::string_view pattern, Handler handler) {
  std::string_view method;
  std::string_view path = pattern;
  // "GET /a" gives method "GET" and path "/a"; without a blank the method stays empty.
  if (auto blank = pattern.find(' '); blank != std::string_view::npos) {
    method = pattern.substr(0, blank);
    path = pattern.substr(blank + 1);
  }
  routes[std::string(path)][std::string(method)] = std::move(handler);
}

namespace {

// Apart from Serve, whose frame outlives a WebSocket handler: these locals need not.
boost::asio::awaitable<void> notFound(ResponseWriter& w) {
  co_await w.Write(PlainText(beasthttp::status::not_found, "not found"));
}

template <class Methods>
boost::asio::awaitable<void> methodNotAllowed(ResponseWriter& w, const Methods& methods) {
  std::set<std::string> allowed;
  for (const auto& [m, h] : methods) {
    allowed.insert(m);
    // The set sorts and drops duplicates: routes for POST and GET give "GET, HEAD, POST".
    if (m == "GET") allowed.insert("HEAD");
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  Response res = PlainText(beasthttp::status::method_not_allowed, "method not allowed");
  res.set(beasthttp::field::allow, allow);
  co_await w.Write(std::move(res));
}

}  // namespace

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  auto route = routes.end();
  {
    // The path string ends with this block; the iterator points into the map and stays valid.
    std::string path = r.url.path();
    route = routes.find(path.empty() ? std::string_view("/") : std::string_view(path));
  }
  if (route == routes.end()) {
    co_await notFound(w);
    co_return;
  }
  const auto& methods = route->second;
  auto it = methods.find(r.msg.method_string());
  // An explicit HEAD route wins, then GET, then the route for every method.
  if (it == methods.end() && r.msg.method() == beasthttp::verb::head) it = methods.find("GET");
  if (it == methods.end()) it = methods.find("");
  if (it == methods.end()) {
    co_await methodNotAllowed(w, methods);
    co_return;
  }
  // The handler runs from a copy, so that its frame never outlives the callable it came from.
  Handler handler = it->second;
  co_await handler(w, r);
}

}  // namespace http
