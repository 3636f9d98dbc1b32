/*
 * Small view helpers for the checkout screens: remote image loading, circular images, the keyboard
 * done bar, nib loading, the app icon from a bundle, and corner rounding for the two custom view
 * classes. None of the helpers keeps state of its own. The asynchronous ones hold their view
 * weakly, so a pending fetch or a tap does not keep the view alive.
 */
#include <velmora/screens/ui_extensions.hpp>

#include <velmora/platform/url.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/ui/storyboard.hpp>
#include <velmora/ui/window.hpp>

#include <cctype>

namespace velmora {
namespace {

void setRadius(ui::Layer& layer, double v) {
  layer.cornerRadius = v;
  // Clipping follows the radius: a positive radius clips the content to the rounded corners, and 0
  // turns clipping off again.
  layer.masksToBounds = v > 0;
}

void setTopRadius(ui::Layer& layer, double v) {
  layer.cornerRadius = v;
  // Only the two top corners are rounded, and the clipping flag is left as it was.
  layer.maskedCorners = ui::Layer::topLeft | ui::Layer::topRight;
}

}  // namespace

void load(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& url, bool rounded) {
  if (!view) return;
  const auto address = platform::URL::parse(url.value_or(""));
  if (!address) return;
  std::string scheme = address->scheme();
  // The scheme is lowercased first, so an address written with an upper-case HTTPS scheme passes
  // the check.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return;
  platform::URLRequest request(*address);
  request.maximumResponseBytes = maximumRemoteImageBytes;
  std::weak_ptr<ui::ImageView> weak = view;
  platform::URLSession::shared().dataTask(request, [weak, rounded, description = *url](auto data, auto response, auto error) {
    // Only a 200 answer with data counts. Any error or other status leaves the view's image
    // untouched.
    if (error || !data || !response || response->statusCode != 200) return;
    auto image = ui::Image::fromData(*data);
    auto target = weak.lock();
    // Undecodable bytes, or a view freed while the fetch ran, drop the result.
    if (!image || !target) return;
    image->setDescription(description);
    target->image = std::move(image);
    if (rounded) roundedImage(*target);
  });
}

void roundedImage(ui::ImageView& view) {
  // Example: a 48-point-wide view gets a radius of 24. The frame is read now, so the view needs
  // its final width before this is called.
  view.layer().cornerRadius = view.frame.width() / 2;
  view.layer().masksToBounds = true;
  view.layer().borderWidth = 1.0;
  view.layer().borderColor = ui::Color::clear();
}

void addDoneButtonOnKeyboard(const std::shared_ptr<ui::TextField>& field) {
  if (!field) return;
  auto bar = std::make_shared<ui::Toolbar>(ui::makeRect(0, 0, ui::Screen::main().bounds().width(), 50));
  bar->barStyle = ui::Toolbar::BarStyle::defaultStyle;
  // The bar becomes the field's accessory, so its done item holds the field weakly rather than
  // forming a cycle with it.
  std::weak_ptr<ui::TextField> weak = field;
  // The flexible space pushes the done item to the trailing edge.
  bar->items = {ui::BarButtonItem{ui::BarButtonItem::Kind::flexibleSpace, ui::BarButtonItem::Style::plain, "", {}},
                ui::BarButtonItem{ui::BarButtonItem::Kind::button, ui::BarButtonItem::Style::done, doneTitle, [weak] {
                                    if (auto f = weak.lock()) f->resignFirstResponder();
                                  }}};
  bar->sizeToFit();
  // Calling this again replaces the earlier bar.
  field->inputAccessoryView = bar;
}

void setDoneAccessory(const std::shared_ptr<ui::TextField>& field, bool value) {
  if (!field) return;
  field->doneAccessory = value;
  if (value) addDoneButtonOnKeyboard(field);
}

void clearText(ui::TextField& field) { field.setText(""); }

std::shared_ptr<ui::View> loadViewFromNib(const std::shared_ptr<ui::View>& owner, const std::string& nibName) {
  const auto views = ui::Nib::instantiate(nibName, owner);
  return views.empty() ? nullptr : views.front();
}

// Example: a constant of 16 and a count of 3 give 16 + 3 × 70 = 226.
double calulateMasterViewHeight(const ui::LayoutConstraint& constraint, int count) { return constraint.constant + count * 70.0; }

std::optional<ui::Image> icon(const platform::Bundle& bundle) {
  const auto info = bundle.infoDictionary();
  const auto icons = info.find("CFBundleIcons");
  if (icons == info.end() || !icons->is_object()) return std::nullopt;
  const auto primary = icons->find("CFBundlePrimaryIcon");
  if (primary == icons->end() || !primary->is_object()) return std::nullopt;
  const auto files = primary->find("CFBundleIconFiles");
  // The last entry of the icon-files list is taken. A missing key, a wrong type at any level or an
  // empty list gives none.
  if (files == primary->end() || !files->is_array() || files->empty() || !files->back().is_string()) return std::nullopt;
  return ui::Image::named(files->back().get<std::string>(), bundle);
}

void CustomUIView::setCornerRadiusV(double v) { setRadius(layer(), v); }
void CustomUIView::setCournerRadiusTop(double v) { setTopRadius(layer(), v); }
void CustomButton::setCornerRadiusV(double v) { setRadius(layer(), v); }
void CustomButton::setCournerRadiusTop(double v) { setTopRadius(layer(), v); }

}  // namespace velmora
