#pragma once

#include <velmora/platform/notification_center.hpp>
#include <velmora/ui/view_controller.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// What every checkout screen shares: lifting the form over the keyboard, alerts in the house
// style, portrait only, and telling the host when the screen went away without handing over.
class VelmoraBaseViewController : public ui::ViewController {
public:
  ~VelmoraBaseViewController() override;

  // How far the form rises while the keyboard is up; the keyboard's height when none.
  std::optional<double> keyboardPaddingSize;
  // Set when the screen leaves to hand over to the next step; then its going is not a close.
  bool presentNewUIViewViewController = false;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  void checkKeyboardheight();
  void keyboardWillShow(const platform::Notification& notification);
  void keyboardWillHide(const platform::Notification& notification);

  void showAlert(const std::optional<std::string>& title, const std::string& message);
  void showAlert(const std::string& message) { showAlert(std::nullopt, message); }
  // An alert in the house fonts with one button that runs `completion`; not yet shown.
  static std::shared_ptr<ui::AlertController> alert(const std::string& btnTitle, const std::optional<std::string>& title,
                                                    const std::optional<std::string>& message,
                                                    std::function<void()> completion);
  // The same with the default button, "باشه".
  static std::shared_ptr<ui::AlertController> alert(const std::optional<std::string>& title,
                                                    const std::optional<std::string>& message,
                                                    std::function<void()> completion = {});

  using ui::ViewController::present;
  // Hides the toolkit's dismiss(animated): on a checkout screen the flag says whether its going
  // is a hand-over; call ui::ViewController::dismiss for the plain platform dismissal.
  void dismiss(bool presentNewViewController);
  void present(std::shared_ptr<ui::ViewController> controller);

  // Called once, when the screen disappeared without handing over.
  virtual void didCloseDelegate() {}

  unsigned supportedInterfaceOrientations() override { return ui::portraitMask; }
  bool shouldAutorotate() override;
  void forcePortrait();

  static const std::string& passDataOrv();
  static const std::string& iransans();

private:
  bool closeReported_ = false;
};

}  // namespace velmora
