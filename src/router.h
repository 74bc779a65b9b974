// The route table: exact paths only, every method, the query ignored.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http.h"

namespace quorvel {

class ServeMux {
 public:
  void Handle(std::string path, http::Handler handler);

  // A path not in canonical form (doubled slash, "." or "..") is answered
  // 301 to the cleaned path plus the query; a canonical path outside the
  // table 404 "404 page not found"; a path in the table goes to its handler.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<std::pair<std::string, http::Handler>> routes_;
};

}  // namespace quorvel
