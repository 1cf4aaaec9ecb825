// What the built context does for the shell that runs it: the window it opens is the one its grant
// names, what it holds is what its constants parse to, its data lands where the tills in use keep
// theirs, its icon is one the window can show, and a constant that does not parse stops the program.
// The window's title and size are checked on the real window (tests/e2e/till.test.mjs); the page the
// window loads, with the real assets (embedded_assets_test.cpp).
#include "app_context/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace {

const shell::EmbeddedAsset kNoAssets[] = {{"/index.html", {}}};

TEST(AppContext, TheWindowItOpensIsTheOneItsGrantNames) {
  const shell::Context context = app_context::build_app_context(shell::AssetTable{kNoAssets, {"'sha256-x'"}});
  // The shell opens the first window and refuses a context without one.
  ASSERT_FALSE(context.windows.empty());
  const std::string& label = context.windows.front().label;
  // The webview of that window carries the window's label; the page's commands must pass from there.
  for (const char* command : {"plugin:app|version", "plugin:path|resolve_directory", "plugin:http|fetch",
                              "plugin:opener|open_url", "plugin:ostrel|ostrel"}) {
    EXPECT_TRUE(shell::check_permission(context.acl, command, label, label, true).has_value()) << command;
    EXPECT_FALSE(shell::check_permission(context.acl, command, label + "-2", label + "-2", true).has_value())
        << command;
  }

  // The assets are the ones handed in, script hashes included, not a copy of something else.
  EXPECT_EQ(context.assets.assets.data(), kNoAssets);
  EXPECT_EQ(context.assets.global_script_hashes, std::vector<std::string>{"'sha256-x'"});
}

TEST(AppContext, HoldsWhatItsConstantsParseTo) {
  app_context::internal::ContextConstants constants = app_context::internal::default_constants();
  constants.version = "2.30.4";
  constants.dev_url = "HTTP://LocalHost:1420";
  constants.window_pattern = "till-*";
  const auto context = app_context::internal::make_app_context({}, constants);
  ASSERT_TRUE(context.has_value()) << context.error();

  const shell::SemVer& version = context->identity.version;
  EXPECT_EQ(std::tie(version.major, version.minor, version.patch), std::make_tuple(2U, 30U, 4U));
  EXPECT_EQ(version.to_string(), "2.30.4");
  // The development URL in its canonical form, as the shell's own parser writes it.
  EXPECT_EQ(context->dev_url, "http://localhost:1420/");
  // The window pattern is a glob over window labels, applied to every permitted command.
  for (const auto& [window, admitted] : {std::pair{"till-1", true}, {"till-", true}, {"main", false}}) {
    EXPECT_EQ(shell::check_permission(context->acl, "plugin:app|version", window, window, true).has_value(), admitted)
        << window;
  }
}

TEST(AppContext, ItsDataStaysWhereTheTillsInUseKeepIt) {
  // The page's database and the webview's storage live in the data folder named by the identifier
  // ($XDG_DATA_HOME/<identifier>). Another identifier would start every till in use on an empty
  // folder, its database left behind; and it must name one folder, not a path.
  const shell::Context context = app_context::build_app_context(shell::AssetTable{});
  const std::filesystem::path data_home = "/home/ann/.local/share";
  const std::filesystem::path folder = (data_home / context.identity.identifier).lexically_normal();
  EXPECT_EQ(folder.parent_path().string(), data_home.string());
  EXPECT_EQ(folder.filename().string(), "com.quorvelhq.till");
}

TEST(AppContext, WindowIconIsOneTheWindowCanShow) {
  const shell::Context context = app_context::build_app_context(shell::AssetTable{});
  const shell::Icon& icon = context.window_icon;
  // The shell shows an icon only when its bytes are exactly width x height RGBA pixels.
  ASSERT_EQ(icon.width, 32U);
  ASSERT_EQ(icon.height, 32U);
  ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);

  const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &icon.rgba[(y * icon.width + x) * 4]; };
  const std::uint32_t last = icon.width - 1;
  // A rounded tile: the corners are see-through, the middle is opaque.
  for (auto [x, y] : {std::pair{0U, 0U}, {last, 0U}, {0U, last}, {last, last}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  }
  EXPECT_EQ(pixel(icon.width / 2, icon.height / 2)[3], 255);

  std::size_t opaque = 0;
  std::set<std::uint32_t> opaque_colours;
  std::set<std::uint8_t> alphas;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const std::uint8_t* p = pixel(x, y);
      alphas.insert(p[3]);
      if (p[3] != 255) continue;
      ++opaque;
      opaque_colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  // It fills most of its square, and it is a drawing, not a flat tile.
  EXPECT_GT(opaque * 2, std::size_t{icon.width} * icon.height);
  EXPECT_GE(opaque_colours.size(), 3U);
  // The edges are smoothed: some pixels are partly covered.
  EXPECT_GT(alphas.size(), 2U);

  // The alpha is straight, as the window expects it, not premultiplied: a partly covered pixel keeps
  // the colour of the opaque pixels next to it instead of fading towards black with its alpha.
  const auto distance = [](const std::uint8_t* a, const std::uint8_t* b) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int{a[c]} - int{b[c]}));
    return most;
  };
  std::size_t partly_covered = 0;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const std::uint8_t* p = pixel(x, y);
      if (p[3] == 0 || p[3] == 255) continue;
      ++partly_covered;
      int nearest = 256;
      for (std::uint32_t ny = y > 1 ? y - 2 : 0; ny <= std::min(y + 2, last); ++ny) {
        for (std::uint32_t nx = x > 1 ? x - 2 : 0; nx <= std::min(x + 2, last); ++nx) {
          if (pixel(nx, ny)[3] == 255) nearest = std::min(nearest, distance(p, pixel(nx, ny)));
        }
      }
      EXPECT_LE(nearest, 8) << "pixel " << x << "," << y << " with alpha " << int{p[3]};
    }
  }
  EXPECT_GT(partly_covered, 0U);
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
