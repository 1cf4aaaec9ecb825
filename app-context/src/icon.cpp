// The window icon: the page icon's drawing (a receipt on a teal tile, frontend/public/till.svg) drawn
// again at 32 x 32 with 4 x 4 samples per pixel, so its edges are smooth.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "internal.hpp"

namespace app_context::internal {
namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kTeal{15, 118, 110};
constexpr Colour kPaper{248, 250, 252};
constexpr Colour kAmber{245, 158, 11};

struct RoundedRect {
  double x0, y0, x1, y1, radius;
  bool contains(double x, double y) const {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::fmax(x0 + radius, std::fmin(x, x1 - radius));
    const double cy = std::fmax(y0 + radius, std::fmin(y, y1 - radius));
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  }
};

struct Point {
  double x, y;
};

// The receipt: a sheet with a torn, zig-zag lower edge.
constexpr Point kReceipt[] = {{9, 6},      {23, 6},     {23, 25},       {20.67, 23.25}, {18.33, 25},
                              {16, 23.25}, {13.67, 25}, {11.33, 23.25}, {9, 25}};

bool in_receipt(double x, double y) {
  bool inside = false;
  constexpr std::size_t n = std::size(kReceipt);
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point& a = kReceipt[i];
    const Point& b = kReceipt[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// The colour at one sample, or nothing where the icon is transparent; later shapes lie on top.
bool sample(double x, double y, Colour& out) {
  constexpr RoundedRect kTile{1, 1, 31, 31, 7};
  constexpr RoundedRect kLine1{12, 10, 20, 12, 1};
  constexpr RoundedRect kLine2{12, 14, 20, 16, 1};
  constexpr RoundedRect kLine3{12, 18, 17, 20, 1};
  if (!kTile.contains(x, y)) return false;
  out = kTeal;
  if (in_receipt(x, y)) out = kPaper;
  if (kLine1.contains(x, y) || kLine2.contains(x, y)) out = kTeal;
  if (kLine3.contains(x, y)) out = kAmber;
  return true;
}

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw() {
  constexpr int kSamples = 4;
  std::array<std::uint8_t, kIconSize * kIconSize * 4> rgba{};
  for (std::uint32_t py = 0; py < kIconSize; ++py) {
    for (std::uint32_t px = 0; px < kIconSize; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Colour c{};
          if (sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples, c)) {
            r += c.r;
            g += c.g;
            b += c.b;
            ++covered;
          }
        }
      }
      std::uint8_t* pixel = &rgba[(py * kIconSize + px) * 4];
      if (covered == 0) continue;
      // Straight alpha: the colour is the mean of the covered samples, the alpha their share.
      pixel[0] = static_cast<std::uint8_t>(std::lround(r / covered));
      pixel[1] = static_cast<std::uint8_t>(std::lround(g / covered));
      pixel[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      pixel[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba() {
  static const std::array<std::uint8_t, kIconSize* kIconSize* 4> icon = draw();
  return icon;
}

}  // namespace app_context::internal
