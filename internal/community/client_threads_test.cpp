/*
 * Checks that the community client can be called from six threads at once against one local HTTP
 * server. The server answers GET with an image body built from the request path, DELETE with an
 * empty 204, and anything else with a 201 token made from the last path segment. Each thread
 * connects, removes and fetches an avatar, and stores a result or error text. After the threads
 * join, the test compares each thread's three results and the server's total request count.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/community/client.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/support.hpp"

namespace velmoras::community {
namespace {

using testsupport::LoopbackServer;
using testsupport::ScopedEnv;

// Connects, removals and avatar fetches run on several background tasks at
// once; each gets its own answer.
TEST(CommunityClientThreads, ConcurrentCallsAreIndependent) {
  LoopbackServer server([](const LoopbackServer::Request& r) {
    if (r.method == "GET") return LoopbackServer::Reply{200, "image" + r.path, "image/png"};
    if (r.method == "DELETE") return LoopbackServer::Reply{204, ""};
    // The token repeats the last path segment, so "author-3" gets "for-author-3"; a thread that
    // received another thread's reply would fail the check at 50.
    return LoopbackServer::Reply{201, R"({"token":"for-)" + r.path.substr(r.path.rfind('/') + 1) + R"("})"};
  });
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "machine-id", "4c4c4544003957108052b4c04f4e4d32\n");
  ScopedEnv machineID("DIZEZUD_MACHINE_ID_PATH", dir / "machine-id");
  ScopedEnv endpoint("DIZEZUD_COMMUNITY_ENDPOINT", server.URL() + "/api/community");
  // Clears the proxy variable for the scope of the test so requests go straight to the loopback
  // server.
  ScopedEnv proxy("http_proxy", std::nullopt);
  const BuiltInAddresses old = SetBuiltInAddresses({"", "", server.URL()});

  constexpr int kThreads = 6;
  std::vector<std::string> tokens(kThreads), removals(kThreads), images(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "author-" + std::to_string(i);
      auto tok = SyncCommunityProfile({id, "", true, ""});
      // An error becomes its message text, so a failed call shows up in the comparison below
      // instead of throwing.
      tokens[i] = tok ? *tok : tok.error().Message();
      auto removed = SyncCommunityProfile({id, "", false, "tok"});
      removals[i] = removed ? "removed" : removed.error().Message();
      auto image = FetchGravatarImage("", i + 1);
      images[i] = image ? *image : image.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  SetBuiltInAddresses(old);

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(tokens[i], "for-author-" + std::to_string(i));
    EXPECT_EQ(removals[i], "removed");
    // For an empty address the expected path holds 64 '0' digits, and the size query varies per
    // thread (1 to 6).
    EXPECT_EQ(images[i], "image/avatar/" + std::string(64, '0') + "?s=" + std::to_string(i + 1) + "&d=identicon");
  }
  // Three requests per thread, 18 in total, so no call was skipped or sent twice.
  EXPECT_EQ(server.Count(), 3u * kThreads);
}

}  // namespace
}  // namespace velmoras::community
