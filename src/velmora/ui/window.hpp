#pragma once

#include <velmora/ui/view_controller.hpp>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::ui {

class TextField;

// Keyboard notifications, posted on platform::NotificationCenter::defaultCenter().
inline constexpr const char* keyboardWillShowNotification = "KeyboardWillShowNotification";
inline constexpr const char* keyboardWillHideNotification = "KeyboardWillHideNotification";
inline constexpr const char* keyboardWillChangeFrameNotification = "KeyboardWillChangeFrameNotification";
// User-info keys: a Rect, a double (seconds) and an AnimationCurve.
inline constexpr const char* keyboardFrameEndUserInfoKey = "KeyboardFrameEndUserInfoKey";
inline constexpr const char* keyboardAnimationDurationUserInfoKey = "KeyboardAnimationDurationUserInfoKey";
inline constexpr const char* keyboardAnimationCurveUserInfoKey = "KeyboardAnimationCurveUserInfoKey";

// The screen the app draws on.
class Screen {
public:
  static Screen& main();
  Rect bounds() const { return bounds_; }
  void setBounds(Rect bounds) { bounds_ = bounds; }

private:
  Rect bounds_ = makeRect(0, 0, 390, 844);
};

enum class DeviceOrientation { unknown = 0, portrait = 1, portraitUpsideDown = 2, landscapeLeft = 3, landscapeRight = 4, faceUp = 5, faceDown = 6 };

class Device {
public:
  static Device& current();
  DeviceOrientation orientation() const { return orientation_; }
  void setOrientation(DeviceOrientation orientation) { orientation_ = orientation; }
  // A turn of the device: the key window's top screen decides whether the interface follows.
  void rotate(DeviceOrientation orientation);

private:
  DeviceOrientation orientation_ = DeviceOrientation::portrait;
};

// What a person cannot do: the view is hidden, detached, disabled, covered or not there.
class UserActionError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// One app window: a root screen and the screens presented over it, one at a time each. It owns the
// keyboard and the first responder, and offers what a person does as calls. When it goes, its
// screens disappear with it (top first, each told viewWillDisappear and viewDidDisappear).
class Window : public std::enable_shared_from_this<Window> {
public:
  static std::shared_ptr<Window> create(std::shared_ptr<ViewController> root);
  ~Window();

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  std::shared_ptr<ViewController> topViewController() const;
  // The root first, then each presented screen.
  std::vector<std::shared_ptr<ViewController>> screens() const;
  bool contains(const ViewController& controller) const;

  UserInterfaceStyle userInterfaceStyle = UserInterfaceStyle::light;
  DeviceOrientation interfaceOrientation = DeviceOrientation::portrait;
  // The window that Device::rotate asks; the last one created.
  static std::shared_ptr<Window> key();

  void present(ViewController& presenter, std::shared_ptr<ViewController> controller, bool animated,
               std::function<void()> completion);
  void dismiss(ViewController& controller, bool animated, std::function<void()> completion);

  // Keyboard
  std::shared_ptr<TextField> firstResponder() const { return responder_.lock(); }
  void makeFirstResponder(std::shared_ptr<TextField> field);
  bool isKeyboardVisible() const { return keyboardVisible_; }
  void showKeyboard(double height = 300);
  void hideKeyboard();

  // What a person does, on the top screen.
  void tap(const std::string& id);
  void type(const std::string& id, const std::string& text);
  void paste(const std::string& id, const std::string& text);
  void deleteBackward(const std::string& id);
  // A backspace with the caret after the character at `index`.
  void deleteCharacter(const std::string& id, std::size_t index);
  void tapAccessory(const std::string& id, const std::string& title);
  void tapAlertAction(const std::string& title);
  void select(const std::string& pickerId, int row, int component);
  void dismissInteractively();
  template <class T>
  std::shared_ptr<T> find(const std::string& id) const {
    return std::dynamic_pointer_cast<T>(findView(id));
  }
  std::shared_ptr<View> findView(const std::string& id) const;

private:
  Window() = default;
  void attach(ViewController& controller);
  std::shared_ptr<View> reachable(const std::string& id) const;
  std::shared_ptr<TextField> reachableField(const std::string& id);
  void flushQueuedAlerts();
  void postKeyboard(const char* name, Rect end);

  struct Queued {
    std::weak_ptr<ViewController> presenter;
    std::shared_ptr<ViewController> alert;
    bool animated;
    std::function<void()> completion;
  };
  std::shared_ptr<ViewController> root_;
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::deque<Queued> queued_;
  std::weak_ptr<TextField> responder_;
  bool keyboardVisible_ = false;
  double keyboardHeight_ = 300;
};

}  // namespace velmora::ui
