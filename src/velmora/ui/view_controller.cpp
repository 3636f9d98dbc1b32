/*
 * Gives each screen a lazily built view whose root links back to the screen. Presenting,
 * dismissing and the presented or presenting lookups all go through the window the screen is in,
 * reading the window's ordered list of screens. A screen outside a window presents nothing and
 * finds no neighbours. An alert builds a nested view tree and keeps its innermost view as the
 * content view.
 */
#include <velmora/ui/view_controller.hpp>
#include <velmora/ui/window.hpp>

#include <velmora/platform/log.hpp>

namespace velmora::ui {

std::shared_ptr<View> ViewController::view() {
  if (!view_) {
    // A factory that returns null falls back to a plain view the size of the main screen.
    auto built = factory_ ? factory_(*this) : nullptr;
    view_ = built ? std::move(built) : std::make_shared<View>(Screen::main().bounds());
    // owner_ is set before viewDidLoad, so viewDidLoad can already reach the screen through its
    // views.
    view_->owner_ = weak_from_this();
    // view_ is already set here, so a call to view() inside viewDidLoad returns the same view and
    // does not build again.
    viewDidLoad();
  }
  return view_;
}

void ViewController::present(std::shared_ptr<ViewController> controller, bool animated, std::function<void()> completion) {
  auto w = window();
  if (!w) {
    platform::log("present refused: the presenting screen is not in a window");
    return;
  }
  w->present(*this, std::move(controller), animated, std::move(completion));
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
  if (auto w = window()) w->dismiss(*this, animated, std::move(completion));
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  auto w = window();
  if (!w) return nullptr;
  const auto all = w->screens();
  // Neighbours in the window's list: the next screen is the one presented; the last screen has
  // none.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].get() == this) return all[i + 1];
  }
  return nullptr;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
  auto w = window();
  if (!w) return nullptr;
  const auto all = w->screens();
  // The previous screen is the presenter; the first screen in the list has none.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].get() == this) return all[i - 1];
  }
  return nullptr;
}

TraitCollection ViewController::traitCollection() const {
  // An unspecified override is ignored. Without an override the window's style is used, or light
  // when the screen is in no window.
  if (overrideUserInterfaceStyle && *overrideUserInterfaceStyle != UserInterfaceStyle::unspecified) {
    return {*overrideUserInterfaceStyle};
  }
  auto w = window();
  return {w ? w->userInterfaceStyle : UserInterfaceStyle::light};
}

AlertController::AlertController(std::optional<std::string> t, std::optional<std::string> m, Style style)
    : title(std::move(t)), message(std::move(m)), preferredStyle(style) {
  // The body sits three levels down, as the platform's alert lays it out; its colour is the alert's.
  setViewFactory([this](ViewController&) {
    // content_ is assigned only when this factory runs, that is, on the first view() call.
    auto root = std::make_shared<View>(Screen::main().bounds());
    auto frameView = std::make_shared<View>();
    auto group = std::make_shared<View>();
    content_ = std::make_shared<View>();
    group->addSubview(content_);
    frameView->addSubview(group);
    root->addSubview(frameView);
    return root;
  });
}

std::shared_ptr<View> AlertController::contentView() {
  // Forces the view to build so that content_ is set before it is returned.
  view();
  return content_;
}

}  // namespace velmora::ui
