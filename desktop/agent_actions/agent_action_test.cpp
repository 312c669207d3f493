/*
 * Pins the job request an action turns into: JSON as the interface sends it is parsed first, then
 * the payload is compared as a whole object, so an extra or missing key fails as well as a wrong
 * value.
 */
#include "desktop/agent_actions/agent_action.h"

#include <gtest/gtest.h>

namespace tavrin::agent_actions {
namespace {

using nlohmann::json;

TEST(InstallPayload, NullsBecomeEmptyTextsAndBlanksAreKept) {
  auto request =
      agent_management::read_action_request(json{{"agent", "codex"},
                                                 {"action", "uninstall"},
                                                 {"platformApiUrl", " https://api.example "},
                                                 {"accessToken", nullptr}});
  ASSERT_TRUE(request) << request.error().message();
  // accessToken came in as null, accountId and deviceId not at all; all three must come out as "".
  EXPECT_EQ(install_payload(*request), (json{{"apiUrl", " https://api.example "},
                                             {"agentId", "codex"},
                                             {"operation", "uninstall"},
                                             {"accessToken", ""},
                                             {"accountId", ""},
                                             {"deviceId", ""},
                                             {"removeUserData", false}}));
  // Changes the parsed request directly, so no second parse is needed.
  request->removeUserData = true;
  request->accountId = "acct";
  EXPECT_EQ(install_payload(*request)["removeUserData"], true);
  EXPECT_EQ(install_payload(*request)["accountId"], "acct");
}

}  // namespace
}  // namespace tavrin::agent_actions
