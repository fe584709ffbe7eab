// get_profile against the stand-in service's demo accounts.

#include <gtest/gtest.h>

#include "core/client/profiles.hpp"
#include "core/json/json.hpp"
#include "core/records/profiles.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client {
namespace {

using runtime::awaitable;
using runtime::testing::run_sync;

// Signs in as the seeded account alice before each test, then reads profiles through get_profile
// and compares the outcome with what the fake service logged or was told to answer. SetUp builds
// the client, logs in with a plain request_json call, and then keeps the token and alice's id, so
// a test body starts with a signed-in client and a known account. The profile helper blocks on the
// coroutine and takes the client as a parameter, which lets one test use a second client without a
// token.
class GetProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ApiClient> made = new_api_client(rt.executor(), service.url());
    ASSERT_TRUE(made);
    alice.emplace(*made);
    Result<records::Session> session =
        run_sync(rt.executor(), [&]() -> awaitable<Result<records::Session>> {
          http::HttpRequest login =
              client::build_api_request(*alice, http::HttpMethod::Post, "/v1/login");
          login.json_body(R"({"handle":"alice","password":"pelnix-alice"})");
          co_return co_await request_json(std::move(login), records::session_from_json);
        });
    // Ends SetUp before the session is dereferenced below; the error text is built just on
    // failure.
    ASSERT_TRUE(session) << session.error().describe();
    alice->set_token(session->token);
    alice_id = session->user.id;
  }

  Result<records::Profile> profile(const ApiClient& api, Uuid id) {
    return run_sync(rt.executor(), get_profile(api, id));
  }

  // Declared first and so destroyed last: the client made from its executor goes before it.
  runtime::Runtime rt{2};
  testing::FakeService service{{.seed_demo = true}};
  std::optional<ApiClient> alice;
  Uuid alice_id;
};

TEST_F(GetProfile, ReadsTheOwnProfileWithoutCaching) {
  Result<records::Profile> own = profile(*alice, alice_id);
  ASSERT_TRUE(own) << own.error().describe();
  EXPECT_EQ(own->user.handle, "alice");
  EXPECT_EQ(own->relation, records::Relation::Own);
  std::vector<testing::LoggedRequest> log =
      service.requests("/v1/profiles/" + alice_id.to_string());
  // The log is filtered by route, so the login of SetUp does not count.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("cache-control"), "no-cache");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + std::string(*alice->token()));
}

TEST_F(GetProfile, FailuresAreTheServiceClients) {
  // An unknown account: the service's own sentence.
  Result<records::Profile> unknown = profile(*alice, Uuid::new_v4());
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().find<ApiError>(), nullptr);
  EXPECT_TRUE(unknown.error().find<ApiError>()->is_rejected_with(404));

  // No token: a rejection with status 401.
  Result<ApiClient> anonymous = new_api_client(rt.executor(), service.url());
  ASSERT_TRUE(anonymous);
  Result<records::Profile> refused = profile(*anonymous, alice_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().find<ApiError>()->is_rejected_with(401));

  // A success body that is no profile.
  service.add_fault(R"({"path_prefix":"/v1/profiles/","status":200,"json":{"user":5}})");
  // The status is 200 and the body is valid JSON, so the failure comes from decoding: user is 5
  // where a user record is expected.
  Result<records::Profile> garbled = profile(*alice, alice_id);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "The service returned an invalid response.");
}

}  // namespace
}  // namespace pelnix::client
