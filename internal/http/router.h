// Routes requests by method and exact path. Filled in before the server starts and read-only
// afterwards, so it is shared by all connections without a lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/http/handler.h"

namespace http {

class Router {
 public:
  // `pattern` is "METHOD /path", or "/path" for every method. A GET route also answers HEAD.
  // A second handler for the same method and path replaces the first.
  void Handle(std::string_view pattern, Handler handler);

  // Runs the matching handler. A known path without a route for the method answers 405 with
  // an Allow header; an unknown path answers 404.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  // Path, then method ("" for every method).
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes;
};

}  // namespace http
