#include "app_context/context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "internal.hpp"
#include "shell/url.hpp"

namespace {

const shell::EmbeddedAsset kNoAssets[] = {{"/index.html", {}}};

TEST(AppContext, IdentityAndTheOneWindow) {
  const shell::Context context = app_context::build_app_context(shell::AssetTable{kNoAssets, {"'sha256-x'"}});
  EXPECT_EQ(context.identity.product_name, "Quorvel Till");
  EXPECT_EQ(context.identity.identifier, "com.quorvelhq.till");
  EXPECT_EQ(context.identity.version.to_string(), "0.1.10");
  EXPECT_EQ(context.identity.version.major, 0U);
  EXPECT_EQ(context.identity.version.minor, 1U);
  EXPECT_EQ(context.identity.version.patch, 10U);

  ASSERT_EQ(context.windows.size(), 1U);
  const shell::WindowConfig& w = context.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvel Till");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito);

  // The assets are the ones handed in, script hashes included, not a copy of something else.
  EXPECT_EQ(context.assets.assets.data(), kNoAssets);
  EXPECT_EQ(context.assets.global_script_hashes, std::vector<std::string>{"'sha256-x'"});

  EXPECT_EQ(context.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context.bundle_icons.size(), 5U);
  EXPECT_FALSE(context.frontend_dist.empty());
}

TEST(AppContext, WindowIconIsOurTileWithTransparentCorners) {
  const shell::Context context = app_context::build_app_context(shell::AssetTable{});
  const shell::Icon& icon = context.window_icon;
  EXPECT_EQ(icon.width, 32U);
  EXPECT_EQ(icon.height, 32U);
  ASSERT_EQ(icon.rgba.size(), 4096U);
  const auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  // Rounded corners are see-through; the tile's edge is teal and opaque; the receipt is paper-white.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {1, 1}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(pixel(16, 2)[3], 255);
  EXPECT_EQ(pixel(16, 2)[0], 15);
  EXPECT_EQ(pixel(16, 2)[1], 118);
  EXPECT_EQ(pixel(10, 8)[0], 248);
  EXPECT_EQ(pixel(10, 8)[3], 255);
  // The edges are smoothed: some pixels are partly covered.
  std::set<std::uint8_t> alphas;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) alphas.insert(icon.rgba[i]);
  EXPECT_GT(alphas.size(), 2U);
}

TEST(AppContext, EachParsedConstantCanFailTheBuild) {
  using app_context::internal::ContextConstants;
  const ContextConstants good = app_context::internal::default_constants();
  ASSERT_TRUE(app_context::internal::make_app_context({}, good).has_value());

  ContextConstants bad_version = good;
  bad_version.version = "0.1";
  ContextConstants bad_pattern = good;
  bad_pattern.window_pattern = "main[";
  ContextConstants bad_url = good;
  bad_url.dev_url = "http://localhost:14x0/";
  for (const ContextConstants& constants : {bad_version, bad_pattern, bad_url}) {
    const auto context = app_context::internal::make_app_context({}, constants);
    ASSERT_FALSE(context.has_value());
    EXPECT_FALSE(context.error().empty());
  }
  EXPECT_TRUE(app_context::internal::make_app_context({}, bad_version).error().starts_with("version `0.1`"));
  EXPECT_TRUE(app_context::internal::make_app_context({}, bad_pattern).error().starts_with("window pattern"));
  EXPECT_TRUE(app_context::internal::make_app_context({}, bad_url).error().starts_with("development URL"));
}

TEST(AppContextDeathTest, AFailedBuildLeavesOneLineAndStatus101) {
  app_context::internal::ContextConstants bad = app_context::internal::default_constants();
  bad.version = "0.1.x";
  EXPECT_EXIT(app_context::internal::build_app_context({}, bad), testing::ExitedWithCode(101),
              "^quorvel-till: the generated application context failed during its creation\n$");
}

}  // namespace
