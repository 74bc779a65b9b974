#include "xray.h"

#include "fs.h"
#include "reply.h"
#include "winpath.h"

namespace quorvel {

struct ChildRecord {};

void startXray(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }
void stopXray(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }
void statusXray(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }
void killCore(ChildRecord&) {}

std::string getBaseDir() {
  if (auto exe = fs::ExecutablePath()) return winpath::Dir(*exe);
  if (auto wd = fs::WorkingDirectory()) return *wd;
  return {};
}

}  // namespace quorvel
