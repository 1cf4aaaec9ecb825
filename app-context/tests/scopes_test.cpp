#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "app_context/context.hpp"
#include "app_context/endpoints.hpp"
#include "endpoint_files.hpp"
#include "internal.hpp"
#include "shell/url_pattern.hpp"

namespace {

using app_context::endpoints::kApiBaseUrl;
using app_context::endpoints::kSyncServiceUrl;
using app_context::endpoints::kUpdateBucketUrl;
using endpoint_files::kLocal;
using endpoint_files::kRelease;

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

class TillScopes : public testing::Test {
 protected:
  void SetUp() override {
    context_ = app_context::build_app_context(shell::AssetTable{});
    fetch_ = *shell::check_permission(context_.acl, "plugin:http|fetch", "main", "main", true);
    open_ = *shell::check_permission(context_.acl, "plugin:opener|open_url", "main", "main", true);
  }
  shell::Context context_;
  shell::CommandScope fetch_;
  shell::CommandScope open_;
};

// A local build's page talks to the local back end, a release build's to the release one; the list is the
// same in both.
TEST_F(TillScopes, TheHttpListHoldsTheLocalBackEndAndTheReleaseEndpoints) {
  const std::vector<shell::ScopeEntry> list = app_context::internal::http_allow_list();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].url, join(kLocal.api_base_url, "/*"));
  EXPECT_EQ(list[1].url, join(kRelease.api_base_url, "/*"));
  EXPECT_EQ(list[2].url, join(kRelease.update_bucket_url, "/*"));
  EXPECT_EQ(list[0].url, "http://localhost:3011/*");
  // This build's endpoints are the three of one file.
  const endpoint_files::Endpoints built{kApiBaseUrl, kSyncServiceUrl, kUpdateBucketUrl};
  EXPECT_TRUE(built == kRelease || built == kLocal) << kApiBaseUrl << " " << kSyncServiceUrl << " " << kUpdateBucketUrl;
  // Every entry of every scope is a pattern the matcher reads: none is silently dead.
  for (const auto& [id, scope] : context_.acl.command_scopes) {
    for (const shell::ScopeEntry& entry : scope.allow) {
      EXPECT_TRUE(shell::UrlPattern::parse(entry.url).has_value()) << entry.url;
    }
  }
}

struct FetchCase {
  std::string url;
  bool allowed;
  friend void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.url; }
};

class TillFetchScope : public TillScopes, public testing::WithParamInterface<FetchCase> {};

TEST_P(TillFetchScope, AdmitsTheBackEndTheBucketAndTheLocalBackEnd) {
  EXPECT_EQ(shell::http_scope_allows(fetch_, GetParam().url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TillFetchScope,
    testing::Values(
        // The back end with the filter keys of a shift lookup.
        FetchCase{join(kApiBaseUrl,
                       "/api/shifts?where%5Bterminal%5D%5Bequals%5D=till-1a2b3c4d&where%5Bcashier%5D%5Bequals%5D=7"
                       "&where%5Bstatus%5D%5Bequals%5D=open&limit=1"),
                  true},
        FetchCase{join(kApiBaseUrl, "/api/users/login"), true},
        FetchCase{join(kUpdateBucketUrl, "/latest/version.json"), true},
        // The release and the local build's back end and bucket, whichever this build is.
        FetchCase{join(kRelease.api_base_url, "/api/users/login"), true},
        FetchCase{join(kRelease.update_bucket_url, "/latest/version.json"), true},
        FetchCase{join(kLocal.api_base_url, "/api/users/login"), true},
        FetchCase{join(kLocal.update_bucket_url, "/latest/version.json"), true},
        // The release back end's host over plain http.
        FetchCase{"http" + join(kRelease.api_base_url, "/api/users/login").substr(5), false},
        // The loopback host: port 3011 with any path, nothing else.
        FetchCase{"http://localhost:3011/", true}, FetchCase{"http://localhost:3011/api/orders/1/settle", true},
        FetchCase{"http://localhost:3012/api/users/login", false}, FetchCase{"http://localhost/api/users/login", false},
        // The sync service belongs to the native client alone, the release one and the local one.
        FetchCase{join(kSyncServiceUrl, "/sync/stream"), false},
        FetchCase{join(kSyncServiceUrl, "/write-checkpoint2.json"), false},
        FetchCase{join(kRelease.sync_service_url, "/sync/stream"), false},
        FetchCase{join(kLocal.sync_service_url, "/sync/stream"), false}));

TEST_F(TillScopes, TheOpenerOpensTheBucketButNoFiles) {
  EXPECT_TRUE(shell::opener_scope_allows(open_, join(kUpdateBucketUrl, "/latest/QuorvelTill-Setup.exe")));
  EXPECT_TRUE(shell::opener_scope_allows(open_, "mailto:support@example.com"));
  EXPECT_TRUE(shell::opener_scope_allows(open_, "tel:+254700000000"));
  EXPECT_FALSE(shell::opener_scope_allows(open_, "file:///home/till/.bashrc"));
  EXPECT_FALSE(shell::opener_scope_allows(open_, "ftp://example.com/"));
}

}  // namespace
