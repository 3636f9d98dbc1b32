/*
 * Draws a few fixed icons in memory and returns each one as PNG bytes, looked up by name. Each
 * shape is a predicate on a point in pixel space. A Canvas paints shapes one over another, using
 * the share of sample points inside each pixel as alpha and blending premultiplied colour onto
 * what is already there. encodePng turns the canvas into unfiltered RGBA scanlines, deflates them
 * with zlib and wraps them in IHDR, IDAT and IEND chunks. staticImage maps a name to a drawing
 * function and caches the encoded bytes under a mutex, so an image is normally drawn once per
 * process.
 */
#include <velmora/sandbox/static_image.hpp>

#include <zlib.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmora::sandbox {
namespace {

constexpr int kSize = 96;
constexpr int kSamples = 4;  // per side of a pixel: edges are smoothed over 16 points
constexpr double kPi = 3.14159265358979323846;

struct Colour {
  double r, g, b;
};

// Splits 0xRRGGBB into channels scaled to 0..1; a channel byte of 0x80 (128) becomes 128/255,
// about 0.502.
constexpr Colour hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

using Shape = std::function<bool(double x, double y)>;

// The point is projected onto the ellipse's own axes, so the rx axis points along (cos, sin) of
// the angle. Since y grows downward, a positive angle turns that axis clockwise on screen. A point
// is inside when the normalised sum is at most 1.
Shape ellipse(double cx, double cy, double rx, double ry, double degrees = 0) {
  const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  return [=](double x, double y) {
    const double dx = x - cx, dy = y - cy;
    const double u = dx * c + dy * s, v = -dx * s + dy * c;
    return (u * u) / (rx * rx) + (v * v) / (ry * ry) <= 1;
  };
}

// Half-open on the right and bottom, so two rectangles sharing an edge never both cover the same
// sample point.
Shape rect(double left, double top, double right, double bottom) {
  return [=](double x, double y) { return x >= left && x < right && y >= top && y < bottom; };
}

// Clamping the point into the rectangle inset by radius gives the centre of the nearest corner
// arc. Along the straight edges the distance runs along one axis only and stays within radius.
// With left 0, top 0 and radius 20, the point (2,2) clamps to (20,20), giving a squared distance
// of 648 > 400, so the corner is cut away.
Shape roundedRect(double left, double top, double right, double bottom, double radius) {
  return [=](double x, double y) {
    if (x < left || x >= right || y < top || y >= bottom) return false;
    const double cx = std::clamp(x, left + radius, right - radius), cy = std::clamp(y, top + radius, bottom - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
}

// A stroke of the given width between two points, with round ends.
Shape line(double x0, double y0, double x1, double y1, double width) {
  // t is the point's projection onto the segment as a fraction of its length. It is clamped to
  // 0..1 so that points past either end measure to that endpoint, which gives the round caps. The
  // comparison with width²/4 means the point lies within half the width.
  return [=](double x, double y) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double px = x0 + t * dx - x, py = y0 + t * dy - y;
    return px * px + py * py <= width * width / 4;
  };
}

// Premultiplied RGBA, painted shape over shape.
class Canvas {
public:
  // Samples sit at sample-cell centres, (sx+0.5)/4 giving 0.125, 0.375, 0.625 and 0.875 within the
  // pixel. The share inside becomes alpha, and the colour is composited over the stored
  // premultiplied value. For example, 12 of 16 samples inside gives a = 0.75, so the old value
  // keeps a quarter of its weight.
  void fill(const Shape& shape, Colour colour) {
    for (int py = 0; py < kSize; ++py) {
      for (int px = 0; px < kSize; ++px) {
        int inside = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            inside += shape(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples) ? 1 : 0;
          }
        }
        // A pixel the shape misses entirely is left untouched; a = 0 would change nothing anyway.
        if (inside == 0) continue;
        const double a = static_cast<double>(inside) / (kSamples * kSamples);
        auto& p = pixels_[static_cast<std::size_t>(py * kSize + px)];
        p = {colour.r * a + p[0] * (1 - a), colour.g * a + p[1] * (1 - a), colour.b * a + p[2] * (1 - a), a + p[3] * (1 - a)};
      }
    }
  }

  // Straight (not premultiplied) 8-bit RGBA rows, each led by PNG's "no filter" byte.
  std::vector<std::uint8_t> scanlines() const {
    std::vector<std::uint8_t> out;
    // That is 96 rows of 1 filter byte plus 96×4 channel bytes: 36960 bytes.
    out.reserve(static_cast<std::size_t>(kSize * (kSize * 4 + 1)));
    // Rounds a value clamped to 0..1 onto 0..255.
    const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    for (int y = 0; y < kSize; ++y) {
      out.push_back(0);
      for (int x = 0; x < kSize; ++x) {
        const auto& p = pixels_[static_cast<std::size_t>(y * kSize + x)];
        const double a = p[3];
        // Alpha is divided out because PNG stores straight colour. A premultiplied 0.375 at alpha
        // 0.75 is written as 0.5, which becomes 128. Fully transparent pixels get zero channels
        // instead of a division by zero.
        for (int c = 0; c < 3; ++c) out.push_back(a > 0 ? byte(p[c] / a) : 0);
        out.push_back(byte(a));
      }
    }
    return out;
  }

private:
  // One premultiplied RGBA quad per pixel, row-major at y*kSize+x, all starting transparent.
  std::vector<std::array<double, 4>> pixels_ = std::vector<std::array<double, 4>>(kSize * kSize, {0, 0, 0, 0});
};

// Writes the value most significant byte first, the byte order PNG uses for its integers.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length covers the data only, while the CRC-32 covers the type and the data but not the
// length. This is why start is taken after the length is written. type must point to at least four
// characters.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const auto start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

std::vector<std::uint8_t> encodePng(const Canvas& canvas) {
  const auto raw = canvas.scanlines();
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  // compress2 produces a zlib stream, the form IDAT carries. On failure the caller gets an empty
  // vector.
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  // packedSize now holds the real compressed length, at most the bound.
  packed.resize(packedSize);
  // The fixed eight-byte PNG signature.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, kSize);
  put32(header, kSize);
  // The two middle zeros are the compression and filter method fields; 0 is the only value the PNG
  // format defines for each.
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits a channel, RGBA, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  // IEND carries no data, so its chunk is just a zero length, the type and a CRC.
  chunk(png, "IEND", {});
  return png;
}

// The card switch's name means butterfly: two pairs of wings about a dark body, on a pale tile.
Canvas butterfly() {
  Canvas canvas;
  // Fill order is paint order: the tile first, then the wings, and the body last so it covers
  // where the wings meet.
  canvas.fill(roundedRect(0, 0, kSize, kSize, 20), hex(0xE0F2F1));
  // side -1 draws the left half and +1 mirrors it, since offsets and angles flip sign. The upper
  // wing centre lands at x = 30 or 66.
  for (const int side : {-1, 1}) {
    canvas.fill(ellipse(48 + side * 18, 36, 18, 13, side * 35), hex(0x00897B));
    canvas.fill(ellipse(48 + side * 14, 63, 12, 10, side * -30), hex(0x26A69A));
    canvas.fill(ellipse(48 + side * 21, 33, 5, 4, side * 35), hex(0xB2DFDB));
    // A thin stroke from beside the centre up to (38 or 58, 15), then a round dot of the same
    // colour at that tip.
    canvas.fill(line(48 + side * 2, 30, 48 + side * 10, 15, 2.2), hex(0x263238));
    canvas.fill(ellipse(48 + side * 10, 15, 2.6, 2.6), hex(0x263238));
  }
  canvas.fill(ellipse(48, 50, 4.2, 21), hex(0x263238));
  return canvas;
}

// A shop front: a striped awning over a door and two windows.
Canvas storefront(Colour tile) {
  Canvas canvas;
  canvas.fill(roundedRect(0, 0, kSize, kSize, 20), tile);
  canvas.fill(rect(24, 40, 72, 76), hex(0xFFFFFF));
  // The door is painted in the tile colour over the white front, so it shows as an opening.
  canvas.fill(rect(41, 54, 55, 76), tile);
  canvas.fill(rect(28, 46, 37, 56), hex(0xD1C4E9));
  canvas.fill(rect(59, 46, 68, 56), hex(0xD1C4E9));
  // Six 10-pixel stripes span x 18..78, with even indices in the first colour. Each circle's upper
  // half lies inside its stripe, so only its lower half adds a scallop below y = 36.
  for (int stripe = 0; stripe < 6; ++stripe) {
    const double left = 18 + stripe * 10;
    const auto colour = stripe % 2 ? hex(0xFFFFFF) : hex(0xFFCA28);
    canvas.fill(rect(left, 22, left + 10, 36), colour);
    canvas.fill(ellipse(left + 5, 36, 5, 5), colour);
  }
  // A bar at y 73..78, wider than the front (16..80), painted last so it lies over the front's
  // lower edge.
  canvas.fill(rect(16, 73, 80, 78), hex(0xFFFFFF));
  return canvas;
}

}  // namespace

// Returns nullopt for an unknown name. The name table is built on the first call, and std::less<>
// lets find take the string_view without building a std::string.
std::optional<std::vector<std::uint8_t>> staticImage(std::string_view name) {
  static const std::map<std::string, std::function<Canvas()>, std::less<>> drawings = {
      {"shaparak", butterfly},
      {"merchant", [] { return storefront(hex(0x5E35B1)); }},
      {"merchant-logo", [] { return storefront(hex(0x3949AB)); }},
  };
  const auto found = drawings.find(name);
  if (found == drawings.end()) return std::nullopt;
  // Drawn once each; the sandbox answers from many threads.
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::uint8_t>, std::less<>> drawn;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty vector the first time a name is seen, and empty means not drawn
  // yet. If encodePng came back empty after a zlib failure, a later call would draw again. The
  // lock is held while drawing, so concurrent first requests wait instead of drawing twice. The
  // caller gets its own copy of the bytes.
  auto& png = drawn[found->first];
  if (png.empty()) png = encodePng(found->second());
  return png;
}

}  // namespace velmora::sandbox
