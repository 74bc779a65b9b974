#include "start_config.h"

#include <string>

#include "fake_writer.h"
#include "fs.h"
#include "fuzz_check.h"
#include "http.h"
#include "winpath.h"
#include "xray.h"

namespace quorvel::fuzz {
namespace {

class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string_view body) : body_(body) {}
  Result ReadAll(std::size_t limit) override {
    if (body_.size() > limit) return {Status::kTooLarge, {}, {}};
    return {Status::kOk, std::string(body_), {}};
  }

 private:
  std::string_view body_;
};

}  // namespace

void CheckStartThroughConfig(std::string_view body, const ErrorOr<std::string>& link) {
  // Where the handler writes: xray\config.json beside this program, which
  // has no xray\xray.exe, so every start ends at the launch.
  static const std::string config = winpath::Join({getBaseDir(), "xray", "config.json"});
  static const bool folder = !fs::MkdirAll(winpath::Dir(config));
  Check(folder, "the xray folder can be made");
  // What was there before: a start that writes nothing, or writes for a
  // body it refused, shows against it.
  const std::string before = "previous configuration\r\n";
  Check(!fs::WriteWholeFile(config, before), "config.json can be written");

  StringBody reader(body);
  http::Request r = testing::MakeRequest("POST", "/api/start");
  r.body = &reader;
  testing::RecordingWriter w;
  startXray(w, r);

  auto file = fs::ReadSmallFile(config, std::size_t{1} << 26);
  Check(file.ok() && file->has_value(), "config.json is there after a start");
  const std::string& written = **file;
  if (link) {
    Check(w.status == 500 && w.body.rfind("fork/exec ", 0) == 0, "a start without a core fails at the launch");
    Check(written == link.value(), "config.json holds exactly the link the body gives");
  } else {
    Check(w.status == 400 && w.body == "invalid json\n", "a body the reader refuses gets 400 invalid json");
    Check(written == before, "a refused body leaves config.json alone");
  }
}

}  // namespace quorvel::fuzz
