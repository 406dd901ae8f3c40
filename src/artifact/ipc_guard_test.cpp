/*
 * Checks the generated guard script first by searching its text for the rendered origin list, then
 * by running it under Node. The Node test writes three variants to temporary files, hands their
 * paths to a harness and judges by its exit code and output.
 */
#include "artifact/ipc_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace tessary::artifact {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps concurrent test processes off each other's files. The unnamed
// stream closes at the end of its statement, so the text is flushed before the path is returned.
fs::path write_temp(const std::string& name, const std::string& text) {
  const fs::path path =
      fs::temp_directory_path() / ("tessary-guard-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(IpcGuardScript, WritesTheOriginsAsAJsonArrayInEveryPlaceholder) {
  const std::vector<std::string> origins = {"http://tessary.localhost", "a\"b"};
  const std::string script = ipc_guard_script(origins);
  EXPECT_EQ(script.find(kAppOriginsPlaceholder), std::string::npos);
  EXPECT_NE(script.find(R"(var origins = ["http://tessary.localhost","a\"b"];)"),
            std::string::npos);
}

TEST(IpcGuardScript, FailsClosedOnAnOriginThatIsNotText) {
  const std::vector<std::string> origins = {"http://tessary.localhost", "\xff"};
  EXPECT_NE(ipc_guard_script(origins).find("var origins = [];"), std::string::npos);
  EXPECT_NE(ipc_guard_script({}).find("var origins = [];"), std::string::npos);
}

TEST(IpcGuardScript, NeutersEveryFrameButTheApplicationsOwn) {
  const std::vector<std::string> app = {"http://tessary.localhost"};
  std::string malformed(ipc_guard_template());
  // Puts a bare JSON string where ipc_guard_script would write an array.
  malformed.replace(malformed.find(kAppOriginsPlaceholder), kAppOriginsPlaceholder.size(),
                    "\"http://tessary.localhost\"");
  const auto app_path = write_temp("app.js", ipc_guard_script(app));
  const auto empty_path = write_temp("empty.js", ipc_guard_script({}));
  const auto malformed_path = write_temp("malformed.js", malformed);
  const auto result =
      test::run_process("/usr/bin/env", {"env", "node", IPC_GUARD_HARNESS, app_path.string(),
                                         empty_path.string(), malformed_path.string()});
  fs::remove(app_path);
  fs::remove(empty_path);
  fs::remove(malformed_path);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The comma and space before the 0 keep a count such as "10 failed" from matching.
  EXPECT_NE(result.out.find(" passed, 0 failed"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tessary::artifact
