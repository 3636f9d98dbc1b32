#pragma once

#include <velmora/platform/bundle.hpp>
#include <velmora/ui/view.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// Images the gateway names are fetched over HTTP(S) only, through the shared session, and at most
// this many bytes; anything else leaves the view as it was.
inline constexpr std::size_t maximumRemoteImageBytes = 2 * 1024 * 1024;

// Fetches the image off the main loop and shows it on the main loop if the view still exists.
// A missing, empty or non-web address, a failed fetch or bytes that are not PNG or JPEG do nothing.
void load(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& url, bool rounded = false);
// A circle: radius half the width, clipped, with a clear hairline border.
void roundedImage(ui::ImageView& view);

// The keyboard bar with one done item, "تایید", which resigns the field.
void addDoneButtonOnKeyboard(const std::shared_ptr<ui::TextField>& field);
inline const std::string doneTitle = "تایید";
// The field's inspectable done-bar flag (what a storyboard sets): true adds the done bar as
// addDoneButtonOnKeyboard does, false changes nothing; the field's `doneAccessory` keeps the last
// value written.
void setDoneAccessory(const std::shared_ptr<ui::TextField>& field, bool value);
void clearText(ui::TextField& field);

// The first top-level view of the nib, wired onto `owner`; none when the nib has no view.
std::shared_ptr<ui::View> loadViewFromNib(const std::shared_ptr<ui::View>& owner, const std::string& nibName);

// A reusable cell of the registered kind; none for an unknown identifier or another cell class.
template <class T>
std::shared_ptr<T> toCell(ui::TableView& table, const std::string& identifier) {
  return std::dynamic_pointer_cast<T>(table.dequeueReusableCell(identifier));
}

double calulateMasterViewHeight(const ui::LayoutConstraint& constraint, int count);

// The app icon named last in the info dictionary's CFBundleIcons chain, from the host's bundle.
std::optional<ui::Image> icon(const platform::Bundle& bundle);

// Views whose properties all work on their layer.
class CustomUIView : public ui::View {
public:
  using ui::View::View;
  double cornerRadiusV() const { return layer().cornerRadius; }
  void setCornerRadiusV(double v);
  double cournerRadiusTop() const { return layer().cornerRadius; }
  void setCournerRadiusTop(double v);
  double borderWidthV() const { return layer().borderWidth; }
  void setBorderWidthV(double v) { layer().borderWidth = v; }
  std::optional<ui::Color> borderColorV() const { return layer().borderColor; }
  void setBorderColorV(std::optional<ui::Color> v) { layer().borderColor = v; }
};

class CustomButton : public ui::Button {
public:
  using ui::Button::Button;
  double cornerRadiusV() const { return layer().cornerRadius; }
  void setCornerRadiusV(double v);
  double cournerRadiusTop() const { return layer().cornerRadius; }
  void setCournerRadiusTop(double v);
  double borderWidthV() const { return layer().borderWidth; }
  void setBorderWidthV(double v) { layer().borderWidth = v; }
  std::optional<ui::Color> borderColorV() const { return layer().borderColor; }
  void setBorderColorV(std::optional<ui::Color> v) { layer().borderColor = v; }
};

}  // namespace velmora
