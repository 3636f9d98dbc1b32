/*
 * Keeps one window's screens as a root plus a stack of presented screens, runs their appear and
 * disappear calls, and turns a person's taps, typing and picks into calls on the top screen's
 * views. Before any action, it checks that the view could really be touched. present pushes onto
 * the stack and dismiss pops down to a given screen, then presents alerts that were queued while
 * their presenter was busy. The keyboard state and first responder live here, and showing or
 * hiding the keyboard posts notifications on the default center. The last window created is the
 * key window that Device::rotate consults.
 */
#include <velmora/ui/window.hpp>

#include <velmora/platform/log.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/platform/text.hpp>

#include <algorithm>

namespace velmora::ui {
namespace {

// Held weakly, so key() yields null once the last window created is destroyed, even while an older
// window still lives.
std::weak_ptr<Window>& keyWindow() {
  static std::weak_ptr<Window> w;
  return w;
}

// unknown, faceUp and faceDown map to 0, which rotate reads as "the interface does not follow".
unsigned maskOf(DeviceOrientation o) {
  switch (o) {
    case DeviceOrientation::portrait: return portraitMask;
    case DeviceOrientation::portraitUpsideDown: return portraitUpsideDownMask;
    case DeviceOrientation::landscapeLeft: return landscapeLeftMask;
    case DeviceOrientation::landscapeRight: return landscapeRightMask;
    default: return 0;
  }
}

}  // namespace

Screen& Screen::main() {
  static Screen screen;
  return screen;
}

Device& Device::current() {
  static Device device;
  return device;
}

// The device orientation is stored even when the interface stays put. For example, landscapeLeft
// with a top screen that autorotates and supports landscapeLeftMask sets interfaceOrientation,
// while faceUp gives mask 0 and leaves it unchanged.
void Device::rotate(DeviceOrientation orientation) {
  orientation_ = orientation;
  auto window = Window::key();
  if (!window) return;
  auto top = window->topViewController();
  const unsigned mask = maskOf(orientation);
  if (!top || mask == 0) return;
  if (top->shouldAutorotate() && (top->supportedInterfaceOrientations() & mask)) window->interfaceOrientation = orientation;
}

std::shared_ptr<Window> Window::create(std::shared_ptr<ViewController> root) {
  std::shared_ptr<Window> window(new Window());
  // A null root is replaced by a plain ViewController, so root_ is never null afterwards;
  // screens() and topViewController() rely on that.
  window->root_ = root ? std::move(root) : std::make_shared<ViewController>();
  // Attaching comes before the appearance calls, so the view is loaded and window_ is set when
  // viewWillAppear runs.
  window->attach(*window->root_);
  window->root_->viewWillAppear(false);
  window->root_->viewDidAppear(false);
  keyWindow() = window;
  return window;
}

Window::~Window() {
  // A window that goes takes its screens with it: each disappears, top first, the root last, as a
  // dismissal would have it, so a screen that reports its going (a checkout) does so now. Screens
  // outlive the window only through other owners; they must not think they are shown.
  while (!stack_.empty()) {
    auto top = stack_.back();
    top->viewWillDisappear(false);
    // std::erase removes by value and does nothing if the disappear call already took this screen
    // off the stack.
    std::erase(stack_, top);
    top->window_.reset();
    top->viewDidDisappear(false);
  }
  if (root_) {
    root_->viewWillDisappear(false);
    root_->window_.reset();
    root_->viewDidDisappear(false);
  }
}

std::shared_ptr<Window> Window::key() { return keyWindow().lock(); }

void Window::attach(ViewController& controller) {
  controller.window_ = weak_from_this();
  controller.loadViewIfNeeded();
}

// Never null after create(), because root_ always holds a screen.
std::shared_ptr<ViewController> Window::topViewController() const { return stack_.empty() ? root_ : stack_.back(); }

std::vector<std::shared_ptr<ViewController>> Window::screens() const {
  std::vector<std::shared_ptr<ViewController>> all{root_};
  all.insert(all.end(), stack_.begin(), stack_.end());
  return all;
}

bool Window::contains(const ViewController& controller) const {
  if (root_.get() == &controller) return true;
  return std::any_of(stack_.begin(), stack_.end(), [&](const auto& s) { return s.get() == &controller; });
}

// The checks run in order: the presenter must be on screen, the new screen must not be, and the
// presenter must not already present something. A refused present never runs completion. Only
// alerts are kept for later; everything else is logged and dropped.
void Window::present(ViewController& presenter, std::shared_ptr<ViewController> controller, bool animated,
                     std::function<void()> completion) {
  if (!controller) return;
  if (!contains(presenter)) {
    platform::log("present refused: " + presenter.typeName() + " is not on screen");
    return;
  }
  if (contains(*controller)) {
    platform::log("present refused: " + controller->typeName() + " is already on screen");
    return;
  }
  if (presenter.presentedViewController()) {
    if (std::dynamic_pointer_cast<AlertController>(controller)) {
      // An alert waits for its turn instead of being lost.
      queued_.push_back({presenter.weak_from_this(), std::move(controller), animated, std::move(completion)});
      return;
    }
    platform::log("present refused: " + presenter.typeName() + " already presents " +
                  presenter.presentedViewController()->typeName());
    return;
  }
  // Completion runs right after viewDidAppear, whether or not the present was animated.
  stack_.push_back(controller);
  attach(*controller);
  controller->viewWillAppear(animated);
  controller->viewDidAppear(animated);
  if (completion) completion();
}

// Removes the given screen and every screen above it, top first. For example, with stack [A,B,C],
// dismissing B gives index 1, so C and then B disappear and [A] is left. The root is not on the
// stack, so dismissing it does nothing.
void Window::dismiss(ViewController& controller, bool animated, std::function<void()> completion) {
  const auto at = std::find_if(stack_.begin(), stack_.end(), [&](const auto& s) { return s.get() == &controller; });
  if (at == stack_.end()) return;
  const auto index = static_cast<std::size_t>(at - stack_.begin());
  while (stack_.size() > index) {
    auto top = stack_.back();
    // A field on the leaving screen gives up first responder, which hides the keyboard.
    if (auto field = firstResponder(); field && field->viewController() == top) makeFirstResponder(nullptr);
    top->viewWillDisappear(animated);
    // The disappear call may have dismissed more; remove this screen only if it is still here.
    auto it = std::find(stack_.begin(), stack_.end(), top);
    if (it != stack_.end()) stack_.erase(it);
    top->window_.reset();
    top->viewDidDisappear(animated);
  }
  if (completion) completion();
  // Runs after completion, so an alert queued on a presenter that is now free is shown at once.
  flushQueuedAlerts();
}

void Window::flushQueuedAlerts() {
  // Each change erases from or presents past the deque, so the scan stops and starts over. Entries
  // whose presenter is gone or off the window are dropped. The loop ends after a full pass that
  // changes nothing.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      auto presenter = it->presenter.lock();
      if (!presenter || !contains(*presenter)) {
        queued_.erase(it);
        moved = true;
        break;
      }
      if (!presenter->presentedViewController()) {
        auto entry = std::move(*it);
        queued_.erase(it);
        present(*presenter, std::move(entry.alert), entry.animated, std::move(entry.completion));
        moved = true;
        break;
      }
    }
  }
}

void Window::postKeyboard(const char* name, Rect end) {
  platform::NotificationCenter::defaultCenter().post(
      name, {{keyboardFrameEndUserInfoKey, end},
             {keyboardAnimationDurationUserInfoKey, 0.25},
             {keyboardAnimationCurveUserInfoKey, AnimationCurve::easeInOut}});
}

void Window::makeFirstResponder(std::shared_ptr<TextField> field) {
  responder_ = field;
  // Moving focus from one field to another keeps the keyboard and its height; only a null field
  // hides it.
  if (field && !keyboardVisible_) showKeyboard(keyboardHeight_);
  if (!field && keyboardVisible_) hideKeyboard();
}

void Window::showKeyboard(double height) {
  keyboardHeight_ = height;
  keyboardVisible_ = true;
  const auto screen = Screen::main().bounds();
  // Example: bounds of 390x844 and a height of 300 give an end frame at y 544, full width, 300
  // tall.
  const Rect end = makeRect(0, screen.height() - height, screen.width(), height);
  postKeyboard(keyboardWillShowNotification, end);
  postKeyboard(keyboardWillChangeFrameNotification, end);
}

void Window::hideKeyboard() {
  responder_.reset();
  keyboardVisible_ = false;
  const auto screen = Screen::main().bounds();
  // The end frame sits just below the screen at the last height shown, for example y 844.
  const Rect end = makeRect(0, screen.height(), screen.width(), keyboardHeight_);
  postKeyboard(keyboardWillHideNotification, end);
  postKeyboard(keyboardWillChangeFrameNotification, end);
}

std::shared_ptr<View> Window::findView(const std::string& id) const {
  auto top = topViewController();
  return top ? top->view()->findView(id) : nullptr;
}

// Each failed check throws a UserActionError that names the view and the reason. Checks run in
// order: present, attached to the top screen's root, not hidden, every ancestor takes touches, not
// covered.
std::shared_ptr<View> Window::reachable(const std::string& id) const {
  auto top = topViewController();
  auto view = findView(id);
  if (!view) throw UserActionError("no view \"" + id + "\" on the top screen (" + top->typeName() + ")");
  auto root = top->view();
  if (view->rootView() != root) throw UserActionError("\"" + id + "\" is not on screen");
  if (view->isHiddenInTree()) throw UserActionError("\"" + id + "\" is hidden");
  for (auto v = view; v; v = v->superview()) {
    if (!v->userInteractionEnabled) throw UserActionError("\"" + id + "\" takes no touches");
  }
  // Depth-first drawing order: a visible cover drawn after the view, and not holding it, covers it.
  bool seen = false;
  bool covered = false;
  std::function<void(const std::shared_ptr<View>&)> walk = [&](const std::shared_ptr<View>& v) {
    // A hidden view hides its whole subtree from the walk. A blocking view met after the target in
    // depth-first order, and not an ancestor of it, covers it. For example, root [target, overlay]
    // is covered, while root [overlay, target] is not.
    if (covered || v->hidden) return;
    if (v == view) seen = true;
    else if (seen && v->blocksInteractionBelow && !view->isDescendant(*v)) covered = true;
    for (const auto& child : v->subviews()) walk(child);
  };
  walk(root);
  if (covered) throw UserActionError("\"" + id + "\" is covered");
  return view;
}

std::shared_ptr<TextField> Window::reachableField(const std::string& id) {
  auto field = std::dynamic_pointer_cast<TextField>(reachable(id));
  if (!field) throw UserActionError("\"" + id + "\" is not a text field");
  if (!field->enabled) throw UserActionError("\"" + id + "\" is disabled");
  return field;
}

void Window::tap(const std::string& id) {
  auto view = reachable(id);
  if (auto button = std::dynamic_pointer_cast<Button>(view)) {
    if (!button->enabled) throw UserActionError("\"" + id + "\" is disabled");
    button->sendActions();
    return;
  }
  if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
    if (!field->enabled) throw UserActionError("\"" + id + "\" is disabled");
    field->becomeFirstResponder();
    return;
  }
  throw UserActionError("\"" + id + "\" cannot be tapped");
}

void Window::type(const std::string& id, const std::string& text) {
  auto field = reachableField(id);
  field->becomeFirstResponder();
  // Inserts one character at a time, as a person types; paste inserts the whole text in a single
  // call.
  for (auto c : platform::text::characters(text)) field->insertText(std::string(c));
}

void Window::paste(const std::string& id, const std::string& text) {
  auto field = reachableField(id);
  field->becomeFirstResponder();
  field->insertText(text);
}

void Window::deleteBackward(const std::string& id) {
  auto field = reachableField(id);
  field->becomeFirstResponder();
  field->deleteBackward();
}

void Window::deleteCharacter(const std::string& id, std::size_t index) {
  auto field = reachableField(id);
  field->becomeFirstResponder();
  field->deleteCharacter(index);
}

void Window::tapAccessory(const std::string& id, const std::string& title) {
  auto field = reachableField(id);
  auto bar = std::dynamic_pointer_cast<Toolbar>(field->inputAccessoryView);
  if (!bar) throw UserActionError("\"" + id + "\" has no input accessory bar");
  for (const auto& item : bar->items) {
    if (item.kind == BarButtonItem::Kind::button && item.title == title) {
      if (item.action) item.action();
      return;
    }
  }
  throw UserActionError("\"" + id + "\" has no accessory item \"" + title + "\"");
}

void Window::tapAlertAction(const std::string& title) {
  auto alert = std::dynamic_pointer_cast<AlertController>(topViewController());
  if (!alert) throw UserActionError("no alert on screen");
  for (const auto& action : alert->actions()) {
    if (action.title != title) continue;
    // The action is copied before dismissing, since the dismissal may release the alert and its
    // actions list. The handler then runs with the alert already gone.
    const AlertAction chosen = action;
    alert->dismiss(true);
    if (chosen.handler) chosen.handler(chosen);
    return;
  }
  throw UserActionError("the alert has no action \"" + title + "\"");
}

void Window::select(const std::string& pickerId, int row, int component) {
  auto picker = std::dynamic_pointer_cast<PickerView>(reachable(pickerId));
  if (!picker) throw UserActionError("\"" + pickerId + "\" is not a picker");
  // Bounds are checked before selectRow, and the delegate is told afterwards, as it would be for a
  // person's pick.
  if (component < 0 || component >= picker->numberOfComponents() || row < 0 || row >= picker->numberOfRows(component)) {
    throw UserActionError("\"" + pickerId + "\" has no such row");
  }
  picker->selectRow(row, component, true);
  if (auto delegate = picker->delegate.lock()) delegate->didSelectRow(*picker, row, component);
}

void Window::dismissInteractively() {
  // Only presented screens can be dismissed this way; the root alone throws.
  if (stack_.empty()) throw UserActionError("nothing is presented");
  auto top = stack_.back();
  top->dismiss(true);
}

}  // namespace velmora::ui
