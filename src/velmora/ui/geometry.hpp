/*
 * Plain value types for layout and drawing: points, sizes, rectangles, colours, fonts, styled
 * text, and the enums for alignment, interface style and animation curve. Every struct here
 * compares member by member through a defaulted operator==.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::ui {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minY() const { return origin.y; }
  // maxY is origin.y plus height: an origin.y of 10 and a height of 30 give 40. A negative height
  // is not normalised.
  double maxY() const { return origin.y + size.height; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  bool operator==(const Rect&) const = default;
};

inline Rect makeRect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

struct Color {
  // A default Color is opaque black, because alpha starts at 1.
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color black() { return {0, 0, 0, 1}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  bool operator==(const Color&) const = default;
};

// A named font at a size. Only fonts that the host (or a test) registered can be found by name;
// the system font is always there.
struct Font {
  std::string name;
  double size = 0;

  static std::optional<Font> named(const std::string& name, double size);
  static Font system(double size);
  static void registerFont(const std::string& name);
  static void unregisterFont(const std::string& name);
  // Font::system uses this name directly. Font::named looks it up in the registry like any other
  // name.
  static constexpr const char* systemName = ".System";
  bool operator==(const Font&) const = default;
};

struct AttributedText {
  std::string text;
  std::optional<Font> font;
  std::optional<Color> color;
  bool strikethrough = false;
};

enum class TextAlignment { natural, left, center, right };

// These enums have fixed underlying values, so they keep their numbers if cases are reordered.
enum class UserInterfaceStyle { unspecified = 0, light = 1, dark = 2 };

enum class AnimationCurve { easeInOut = 0, easeIn = 1, easeOut = 2, linear = 3 };

}  // namespace velmora::ui
