// The real program, run from an install folder of its own, against a loopback update service:
// each check's answer as the page sees it (nothing newer, refused releases, a found one kept and
// answered again from memory), then the install that swaps the folder, ends the program and
// starts the new release, which reports its version.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/unique_fd.h"
#include "gui/gui_support.h"
#include "loopback_tls_server.h"
#include "updates/fixtures.h"
#include "updates/release_manifest.h"

namespace tg::gui {
namespace {

using Json = nlohmann::json;
using tg::testing::LoopbackTlsServer;
using tg::testing::Reply;
using tg::testing::SeenRequest;
using namespace tg::updates::fixture;  // NOLINT: the fixtures' builders
using ::testing::HasSubstr;
namespace fs = std::filesystem;

Reply http(int status, const std::string& body) {
  if (status == 204) return Reply{"HTTP/1.1 204 No Content\r\n\r\n"};
  return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body};
}

// The new release's program: it says which version it is, the way the probe reports.
const std::string kNewProgram =
    "#!/bin/sh\necho 'probe: "
    "{\"step\":\"restarted\",\"version\":\"0.2.2\",\"args\":\"'\"$*\"'\"}'\n";

struct Served {
  std::string record;   // JSON, or empty for 204
  std::string archive;  // served at /release-<index>.tar
};

class UpdateService {
 public:
  UpdateService()
      : server_(std::string(TG_NET_CERTS) + "/leaf.pem", std::string(TG_NET_CERTS) + "/leaf.key",
                [this](const SeenRequest& request) { return answer(request); }) {}

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

  // A record for `version` whose archive is signed by `signer` as `signed_for`; `served`
  // replaces the archive's bytes on the wire.
  void add(const std::string& version, const std::string& archive, const TestKey& signer,
           const std::string& signed_for, const std::string& served = {},
           Json extra = Json::object()) {
    const std::size_t index = answers_.size();
    Json record = {{"version", version},
                   {"url", origin() + "/release-" + std::to_string(index) + ".tar"},
                   {"signature", base64(signer.sign(archive, "version:" + signed_for))}};
    record.update(extra);
    answers_.push_back({record.dump(), served.empty() ? archive : served});
  }
  void add_nothing_newer() { answers_.push_back({}); }

  [[nodiscard]] std::vector<std::string> record_paths() {
    std::lock_guard lock(mutex_);
    return record_paths_;
  }

 private:
  Reply answer(const SeenRequest& request) {
    const std::string path = request.head.substr(4, request.head.find(' ', 4) - 4);
    std::lock_guard lock(mutex_);
    if (path.starts_with("/api/updates/")) {
      const std::size_t index = record_paths_.size();
      record_paths_.push_back(path);
      if (index >= answers_.size() || answers_[index].record.empty()) return http(204, "");
      return http(200, answers_[index].record);
    }
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (path == "/release-" + std::to_string(i) + ".tar") return http(200, answers_[i].archive);
    }
    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  }

  std::mutex mutex_;
  std::vector<Served> answers_;
  std::vector<std::string> record_paths_;
  LoopbackTlsServer server_;
};

std::vector<std::string> beside(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(folder.filename().string() + ".")) out.push_back(name);
  }
  return out;
}

TEST(Updates, TheRealProgramChecksRefusesKeepsAndInstallsThenTheNewReleaseStarts) {
  Scratch scratch;
  const fs::path install = scratch.path() / "install";
  fs::create_directories(install);
  fs::copy_file(TG_SHELL_PROBE, install / "shell_probe");
  {
    // The list of the release's files, as the install that put it there wrote it.
    UniqueFd folder(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(updates::write_manifest(folder.get(), {"shell_probe"}));
  }
  const std::string old_program = read_text(install / "shell_probe");

  TestKey key;
  TestKey stranger;
  const std::string good = tar(
      {file("shell_probe", kNewProgram, 0755), folder("lib"), file("lib/data.txt", "new data")});
  std::string tampered = good;
  tampered[600] ^= 1;
  UpdateService service;
  service.add_nothing_newer();
  service.add("0.2.0", good, key, "0.2.0");
  service.add("0.2.2", good, stranger, "0.2.2");
  service.add("0.2.2", good, key, "0.2.2", tampered);
  const std::string dotdot = tar({file("shell_probe", kNewProgram, 0755), file("../x", "x")});
  service.add("0.2.2", dotdot, key, "0.2.2");
  const std::string absolute = tar({file("shell_probe", kNewProgram, 0755), file("/tmp/x", "x")});
  service.add("0.2.2", absolute, key, "0.2.2");
  service.add("0.2.2", good, key, "0.2.0");  // an old signed release replayed as newer
  service.add("0.2.2", good, key, "0.2.2", {}, {{"required", "true"}});

  XServer server;
  SessionBus bus;
  Home home;
  Options options({"--background"}, "updates.js");
  options.program = (install / "shell_probe").string();
  options.bus = false;
  options.env = {bus.variable(), "SSL_CERT_FILE=" + std::string(TG_NET_CERTS) + "/ca.pem",
                 "TG_PROBE_UPDATE_ORIGIN=" + service.origin(),
                 "TG_PROBE_UPDATE_KEY=" + key.public_base64()};
  Program program(server, home, options);

  auto checked = program.report("checked", 120s);
  ASSERT_TRUE(checked) << program.transcript() << program.error_output();
  EXPECT_EQ((*checked)["installFirst"], (Json{{"err", "no update is ready"}}));
  const Json& checks = (*checked)["checks"];
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[0], (Json{{"ok", nullptr}})) << "nothing newer";
  EXPECT_EQ(checks[1], (Json{{"ok", nullptr}})) << "an older release";
  const std::vector<std::string> refusals = {"signed with another key", "signature does not verify",
                                             "has \\\"..\\\" in its path", "has an absolute path",
                                             "signature is for another version than 0.2.2"};
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_THAT(checks[2 + i].dump(), HasSubstr(refusals[i])) << i;
  }
  const Json found = {{"ok", {{"version", "0.2.2"}, {"required", false}}}};
  EXPECT_EQ(checks[7], found);
  EXPECT_THAT(program.transcript(), HasSubstr(R"({"version":"0.2.2","required":false})"))
      << "the answer's members in their order";
  EXPECT_EQ((*checked)["again"], found);
  // The second answer came from memory: eight checks reached the service, the ninth did not.
  const auto paths = service.record_paths();
  EXPECT_EQ(paths.size(), 8u);
  for (const auto& path : paths) EXPECT_EQ(path, "/api/updates/linux/x86_64/0.2.1");
  // Nothing refused touched the install folder.
  EXPECT_EQ(read_text(install / "shell_probe"), old_program);
  EXPECT_THAT(beside(install), ::testing::IsEmpty());

  // A second start brings the window forward, the page's cue to install. The install ends the
  // program; the new release starts after it and reports its version.
  {
    Options second_options({}, "");
    second_options.program = options.program;
    second_options.bus = false;
    second_options.env = {bus.variable()};
    Program second(server, home, second_options);
    EXPECT_EQ(second.wait_exit(), 0) << second.error_output();
  }
  EXPECT_EQ(program.wait_exit(60s), 0) << program.transcript() << program.error_output();
  auto restarted = program.report("restarted", 60s);
  ASSERT_TRUE(restarted) << program.transcript();
  EXPECT_EQ((*restarted)["version"], "0.2.2");
  EXPECT_EQ((*restarted)["args"], "--background");
  EXPECT_EQ(read_text(install / "shell_probe"), kNewProgram);
  EXPECT_EQ(read_text(install / "lib" / "data.txt"), "new data");
  // The old release waits beside the folder until the next install clears it.
  const auto left = beside(install);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_text(install.parent_path() / left[0] / "shell_probe"), old_program);
}

TEST(Updates, ThePagesButtonRestartsIntoTheDownloadedRelease) {
  Scratch scratch;
  const fs::path install = scratch.path() / "install";
  fs::create_directories(install);
  fs::copy_file(TG_SHELL_PROBE, install / "shell_probe");
  {
    UniqueFd folder(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(updates::write_manifest(folder.get(), {"shell_probe"}));
  }
  TestKey key;
  UpdateService service;
  service.add("0.2.2", tar({file("shell_probe", kNewProgram, 0755)}), key, "0.2.2");

  XServer server;
  SessionBus bus;
  Home home;
  Options options({}, "update_prompt.js");
  options.program = (install / "shell_probe").string();
  options.bus = false;
  // The test build's run record shortens the page's first check; the program never reads it.
  options.env = {
      bus.variable(), "SSL_CERT_FILE=" + std::string(TG_NET_CERTS) + "/ca.pem",
      "TG_PROBE_UPDATE_ORIGIN=" + service.origin(), "TG_PROBE_UPDATE_KEY=" + key.public_base64(),
      R"(TG_PROBE_RUN_ENV={"TG_UPDATE_FIRST_CHECK_MS":"300","TG_UPDATE_CHECK_EVERY_MS":"3600000"})"};
  Program program(server, home, options);

  auto offered = program.report("offered", 120s);
  ASSERT_TRUE(offered) << program.transcript() << program.error_output();
  EXPECT_EQ((*offered)["text"], "Restart to update");
  EXPECT_EQ((*offered)["tooltip"], "Version 0.2.2 is ready. Restart to update.");
  EXPECT_EQ((*offered)["marked"], true);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.transcript() << program.error_output();
  auto restarted = program.report("restarted", 60s);
  ASSERT_TRUE(restarted) << program.transcript();
  EXPECT_EQ((*restarted)["version"], "0.2.2");
  EXPECT_EQ(read_text(install / "shell_probe"), kNewProgram);
}

}  // namespace
}  // namespace tg::gui
