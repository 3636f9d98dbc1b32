/*
 * Shared behaviour of the checkout screens: the whole view moves up while the keyboard shows,
 * alerts use the house font, and the device stays in portrait. A disappearance becomes a single
 * didCloseDelegate call unless dismiss(true) marked it as a hand-over. Subclasses call
 * checkKeyboardheight after loading to subscribe, and the destructor removes the same observers.
 * presentNewUIViewViewController and closeReported_ together decide in viewDidDisappear whether a
 * close is reported.
 */
#include <velmora/screens/velmora_base_view_controller.hpp>

#include <velmora/payloads/strings.hpp>
#include <velmora/ui/window.hpp>

namespace velmora {

// These are function-local statics: built on first call, with references that stay valid for the
// rest of the program.
const std::string& VelmoraBaseViewController::passDataOrv() {
  static const std::string name = "ORV_NOTIFICATION_NAME";
  return name;
}

const std::string& VelmoraBaseViewController::iransans() {
  static const std::string name = "IRANSans(FaNum)";
  return name;
}

// The observers were registered under this screen as their key. Removing them here stops the
// centre from calling handlers for a screen that is gone.
VelmoraBaseViewController::~VelmoraBaseViewController() {
  auto& centre = platform::NotificationCenter::defaultCenter();
  centre.removeObserver(this, ui::keyboardWillShowNotification);
  centre.removeObserver(this, ui::keyboardWillHideNotification);
}

void VelmoraBaseViewController::viewDidLoad() { ui::ViewController::viewDidLoad(); }

// Each appearance snaps the device back to portrait.
void VelmoraBaseViewController::viewWillAppear(bool) { forcePortrait(); }

void VelmoraBaseViewController::viewDidDisappear(bool animated) {
  ui::ViewController::viewDidDisappear(animated);
  // A hand-over, or a close already reported, returns early, so didCloseDelegate runs at most once
  // per screen.
  if (presentNewUIViewViewController || closeReported_) return;
  closeReported_ = true;
  didCloseDelegate();
}

void VelmoraBaseViewController::checkKeyboardheight() {
  auto& centre = platform::NotificationCenter::defaultCenter();
  // The centre keeps its handlers; they must not keep the screen alive.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  centre.addObserver(this, ui::keyboardWillShowNotification, [weak](const platform::Notification& n) {
    if (auto self = std::static_pointer_cast<VelmoraBaseViewController>(weak.lock())) self->keyboardWillShow(n);
  });
  centre.addObserver(this, ui::keyboardWillHideNotification, [weak](const platform::Notification& n) {
    if (auto self = std::static_pointer_cast<VelmoraBaseViewController>(weak.lock())) self->keyboardWillHide(n);
  });
}

void VelmoraBaseViewController::keyboardWillShow(const platform::Notification& notification) {
  const auto found = notification.userInfo.find(ui::keyboardFrameEndUserInfoKey);
  if (found == notification.userInfo.end()) return;
  // The pointer form of any_cast gives null when the value is not a Rect, so a wrong type is
  // ignored instead of throwing.
  const auto* frame = std::any_cast<ui::Rect>(&found->second);
  if (!frame) return;
  auto root = view();
  // Only a view at rest moves, so repeated show notifications do not push it further. Example: a
  // keyboardPaddingSize of 200 gives an origin of -200; with none, a 300-high keyboard gives -300.
  if (root->frame.origin.y != 0) return;
  root->frame.origin.y = -keyboardPaddingSize.value_or(frame->height());
}

void VelmoraBaseViewController::keyboardWillHide(const platform::Notification&) {
  auto root = view();
  if (root->frame.origin.y != 0) root->frame.origin.y = 0;
}

std::shared_ptr<ui::AlertController> VelmoraBaseViewController::alert(const std::string& btnTitle,
                                                                      const std::optional<std::string>& title,
                                                                      const std::optional<std::string>& message,
                                                                      std::function<void()> completion) {
  auto alert = std::make_shared<ui::AlertController>(title, message);
  alert->addAction(ui::AlertAction(btnTitle, ui::AlertAction::Style::defaultStyle,
                                   [completion = std::move(completion)](const ui::AlertAction&) {
                                     if (completion) completion();
                                   }));
  // Each font falls back to the system font of the same size when the house font cannot be loaded.
  const auto titleFont = ui::Font::named(iransans(), 17).value_or(ui::Font::system(17));
  const auto messageFont = ui::Font::named(iransans(), 12).value_or(ui::Font::system(12));
  alert->attributedTitle = ui::AttributedText{title.value_or(""), titleFont, ui::Color::black(), false};
  alert->attributedMessage = ui::AttributedText{message.value_or(""), messageFont, ui::Color::black(), false};
  return alert;
}

std::shared_ptr<ui::AlertController> VelmoraBaseViewController::alert(const std::optional<std::string>& title,
                                                                      const std::optional<std::string>& message,
                                                                      std::function<void()> completion) {
  // This overload differs only in its button title, Strings::OK.
  return alert(Strings::OK, title, message, std::move(completion));
}

void VelmoraBaseViewController::showAlert(const std::optional<std::string>& title, const std::string& message) {
  // A missing title becomes the generic error title. The only button just closes the alert.
  auto alert = std::make_shared<ui::AlertController>(title.value_or(Strings::ERROR), message);
  alert->addAction(ui::AlertAction(Strings::OK, ui::AlertAction::Style::defaultStyle));
  // In dark mode the alert gets a black content background and a white tint.
  if (traitCollection().userInterfaceStyle == ui::UserInterfaceStyle::dark) {
    alert->contentView()->backgroundColor = ui::Color::black();
    alert->view()->tintColor = ui::Color::white();
  }
  ui::ViewController::present(alert, true);
}

void VelmoraBaseViewController::dismiss(bool presentNewViewController) {
  // The flag is written before dismissing because viewDidDisappear reads it to decide whether this
  // going is a close.
  presentNewUIViewViewController = presentNewViewController;
  ui::ViewController::dismiss(true);
}

void VelmoraBaseViewController::present(std::shared_ptr<ui::ViewController> controller) {
  ui::ViewController::present(std::move(controller), true);
}

bool VelmoraBaseViewController::shouldAutorotate() {
  // Rotation is always refused, and a device that turned anyway is put back to portrait.
  if (ui::Device::current().orientation() != ui::DeviceOrientation::portrait) forcePortrait();
  return false;
}

void VelmoraBaseViewController::forcePortrait() {
  // Animations are off around the change, so the interface jumps to portrait without a rotation
  // animation.
  ui::View::setAnimationsEnabled(false);
  ui::Device::current().setOrientation(ui::DeviceOrientation::portrait);
  ui::View::setAnimationsEnabled(true);
}

}  // namespace velmora
