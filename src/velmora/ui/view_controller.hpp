#pragma once

#include <velmora/ui/view.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui {

class Window;

enum InterfaceOrientationMask : unsigned {
  portraitMask = 2,
  landscapeLeftMask = 16,
  landscapeRightMask = 8,
  portraitUpsideDownMask = 4,
  landscapeMask = 24,
  allButUpsideDownMask = 26,
  allMask = 30,
};

struct TraitCollection {
  UserInterfaceStyle userInterfaceStyle = UserInterfaceStyle::light;
};

// One screen. Its view is built on first use (by the factory a storyboard gave it, or as a plain
// full-screen view), then viewDidLoad runs once. The window drives the appear and disappear calls;
// presenting and dismissing go through the window the screen is in.
class ViewController : public std::enable_shared_from_this<ViewController> {
public:
  using ViewFactory = std::function<std::shared_ptr<View>(ViewController&)>;

  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void loadViewIfNeeded() { view(); }
  void setViewFactory(ViewFactory factory) { factory_ = std::move(factory); }

  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}

  void present(std::shared_ptr<ViewController> controller, bool animated, std::function<void()> completion = {});
  // Removes this screen and everything presented over it; a screen that is not presented stays.
  void dismiss(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const;
  std::shared_ptr<ViewController> presentingViewController() const;
  std::shared_ptr<Window> window() const { return window_.lock(); }

  virtual unsigned supportedInterfaceOrientations() { return allButUpsideDownMask; }
  virtual bool shouldAutorotate() { return true; }

  std::optional<UserInterfaceStyle> overrideUserInterfaceStyle;
  TraitCollection traitCollection() const;
  std::optional<Font> navigationBarTitleFont;

  // The class name shown by the renderer.
  virtual std::string typeName() const { return "ViewController"; }

private:
  friend class Window;
  std::shared_ptr<View> view_;
  ViewFactory factory_;
  std::weak_ptr<Window> window_;
};

class AlertAction {
public:
  enum class Style { defaultStyle, cancel, destructive };
  AlertAction(std::string title, Style style, std::function<void(const AlertAction&)> handler = {})
      : title(std::move(title)), style(style), handler(std::move(handler)) {}
  std::string title;
  Style style;
  std::function<void(const AlertAction&)> handler;
};

class AlertController : public ViewController {
public:
  enum class Style { alert, actionSheet };
  AlertController(std::optional<std::string> title, std::optional<std::string> message, Style style = Style::alert);

  std::optional<std::string> title;
  std::optional<std::string> message;
  Style preferredStyle;
  std::optional<AttributedText> attributedTitle;
  std::optional<AttributedText> attributedMessage;

  void addAction(AlertAction action) { actions_.push_back(std::move(action)); }
  const std::vector<AlertAction>& actions() const { return actions_; }
  // The alert's visible body: its background colour is the alert's background.
  std::shared_ptr<View> contentView();

  std::string typeName() const override { return "Alert"; }

private:
  std::vector<AlertAction> actions_;
  std::shared_ptr<View> content_;
};

}  // namespace velmora::ui
