#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

using app_context::internal::BuildKind;
using app_context::internal::http_allow_list;
using app_context::internal::kThisBuild;

std::vector<std::string> urls(const std::vector<shell::ScopeEntry>& list) {
  std::vector<std::string> out;
  for (const shell::ScopeEntry& entry : list) out.push_back(entry.url);
  return out;
}

// A development build's page talks to the local back end, a release build's to the release one; only a
// development build admits the local back end's origin.
TEST_F(TillScopes, OnlyADevelopmentBuildListsTheLocalBackEnd) {
  const std::vector<std::string> release{join(kRelease.api_base_url, "/*"), join(kRelease.update_bucket_url, "/*")};
  EXPECT_EQ(urls(http_allow_list(BuildKind::kRelease)), release);
  std::vector<std::string> development{"http://localhost:3011/*"};
  development.insert(development.end(), release.begin(), release.end());
  EXPECT_EQ(urls(http_allow_list(BuildKind::kDevelopment)), development);
  EXPECT_EQ(development.front(), join(kLocal.api_base_url, "/*"));

  // This build's endpoints are the three of one file, and its fetch scope is that build's list.
  const endpoint_files::Endpoints built{kApiBaseUrl, kSyncServiceUrl, kUpdateBucketUrl};
  EXPECT_EQ(built, kThisBuild == BuildKind::kDevelopment ? kLocal : kRelease)
      << kApiBaseUrl << " " << kSyncServiceUrl << " " << kUpdateBucketUrl;
  ASSERT_NE(fetch_.command, nullptr);
  EXPECT_EQ(urls(fetch_.command->allow), urls(http_allow_list(kThisBuild)));
  // Every entry of every scope is a pattern the matcher reads: none is silently dead.
  for (const auto& [id, scope] : context_.acl.command_scopes) {
    for (const shell::ScopeEntry& entry : scope.allow) {
      EXPECT_TRUE(shell::UrlPattern::parse(entry.url).has_value()) << entry.url;
    }
  }
}

// The scope test over each build's list, whichever this build is.
TEST(TillScopesByBuild, TheLoopbackBackEndIsRefusedByARelease) {
  struct Case {
    std::string url;
    bool release;
    bool development;
  };
  const Case cases[] = {
      {"http://localhost:3011/api/users/login", false, true},
      {"http://localhost:3011/", false, true},
      {"http://localhost:3012/api/users/login", false, false},
      {join(kRelease.api_base_url, "/api/users/login"), true, true},
      {join(kRelease.update_bucket_url, "/latest/version.json"), true, true},
      {join(kRelease.sync_service_url, "/sync/stream"), false, false},
  };
  for (const BuildKind build : {BuildKind::kRelease, BuildKind::kDevelopment}) {
    const shell::ResolvedScope scope{http_allow_list(build), {}};
    const shell::CommandScope fetch{&scope, nullptr};
    for (const Case& c : cases) {
      const bool expected = build == BuildKind::kRelease ? c.release : c.development;
      EXPECT_EQ(shell::http_scope_allows(fetch, c.url), expected)
          << c.url << (build == BuildKind::kRelease ? " (release)" : " (development)");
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
        // The release back end and bucket, whichever this build is.
        FetchCase{join(kRelease.api_base_url, "/api/users/login"), true},
        FetchCase{join(kRelease.update_bucket_url, "/latest/version.json"), true},
        // The local back end and bucket, in a development build only.
        FetchCase{join(kLocal.api_base_url, "/api/users/login"), kThisBuild == BuildKind::kDevelopment},
        FetchCase{join(kLocal.update_bucket_url, "/latest/version.json"), kThisBuild == BuildKind::kDevelopment},
        // The release back end's host over plain http.
        FetchCase{"http" + join(kRelease.api_base_url, "/api/users/login").substr(5), false},
        // The loopback host: port 3011 with any path in a development build, nothing else.
        FetchCase{"http://localhost:3011/", kThisBuild == BuildKind::kDevelopment},
        FetchCase{"http://localhost:3011/api/orders/1/settle", kThisBuild == BuildKind::kDevelopment},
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
