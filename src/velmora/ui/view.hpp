#pragma once

#include <velmora/ui/geometry.hpp>
#include <velmora/ui/image.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui {

class ViewController;

// Drawing attributes of one view.
struct Layer {
  enum Corner : unsigned { topLeft = 1, topRight = 2, bottomLeft = 4, bottomRight = 8, all = 15 };

  double cornerRadius = 0;
  bool masksToBounds = false;
  double borderWidth = 0;
  std::optional<Color> borderColor;
  unsigned maskedCorners = all;
};

// A rectangle in a tree of views. Views are shared; a view knows its superview weakly and owns its
// subviews. The root view of a screen also knows its screen (weakly), which is how a field finds
// the window that owns the keyboard.
// A view of kind T with its identifier and frame, as storyboards and nibs build their views.
template <class T>
std::shared_ptr<T> makeView(std::string identifier, Rect frame) {
  auto view = std::make_shared<T>(frame);
  view->identifier = std::move(identifier);
  return view;
}

class View : public std::enable_shared_from_this<View> {
public:
  explicit View(Rect frame = {});
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::string identifier;
  Rect frame;
  bool hidden = false;
  std::optional<Color> backgroundColor;
  std::optional<Color> tintColor;
  bool userInteractionEnabled = true;
  // A loading cover: while it is visible and attached, the views of its screen drawn before it (and
  // not inside it) take no touches or typing.
  bool blocksInteractionBelow = false;

  Rect bounds() const { return Rect{{0, 0}, frame.size}; }
  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }

  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  void layoutIfNeeded() { ++layoutPasses_; }
  int layoutPasses() const { return layoutPasses_; }

  // Hidden itself or through an ancestor.
  bool isHiddenInTree() const;
  // The topmost ancestor (itself when it has no superview).
  std::shared_ptr<View> rootView();
  // The screen whose root view this is, or whose root view holds it.
  std::shared_ptr<ViewController> viewController();
  bool isDescendant(const View& ancestor) const;

  // Depth-first search of itself and its subviews for an identifier.
  std::shared_ptr<View> findView(const std::string& identifier);
  template <class T>
  std::shared_ptr<T> find(const std::string& id) {
    return std::dynamic_pointer_cast<T>(findView(id));
  }

  // What the renderer prints: the kind of view and what it shows.
  virtual std::string kind() const { return "View"; }
  virtual std::string content() const { return ""; }

  static void setAnimationsEnabled(bool enabled);
  static bool areAnimationsEnabled();
  struct Animation {
    double duration = 0;
    double delay = 0;
    AnimationCurve curve = AnimationCurve::easeInOut;
  };
  // Runs the block at once (nothing is drawn over time here) and keeps the parameters for tests.
  static void animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& block);
  static std::optional<Animation> lastAnimation();

protected:
  virtual void willRemoveSubview(View&) {}

private:
  friend class ViewController;
  Layer layer_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  std::weak_ptr<ViewController> owner_;
  int layoutPasses_ = 0;
};

class Label : public View {
public:
  using View::View;
  std::string text() const { return attributed_ ? attributed_->text : text_; }
  void setText(std::string text) {
    text_ = std::move(text);
    attributed_.reset();
  }
  const std::optional<AttributedText>& attributedText() const { return attributed_; }
  void setAttributedText(std::optional<AttributedText> text) {
    attributed_ = std::move(text);
    if (attributed_) text_ = attributed_->text;
  }
  std::optional<Font> font;
  TextAlignment textAlignment = TextAlignment::natural;

  std::string kind() const override { return "Label"; }
  std::string content() const override;

private:
  std::string text_;
  std::optional<AttributedText> attributed_;
};

class TextField : public View {
public:
  using View::View;
  using EditHandler = std::function<void(TextField&)>;

  // Setting the text from code fires no edit event.
  const std::string& text() const { return text_; }
  void setText(std::string text);
  std::string placeholder;
  bool enabled = true;
  bool secureTextEntry = false;
  // Shown masked wherever the field is drawn: see maskCardNumberAsTyped.
  bool isCardNumber = false;
  // The keyboard the field asks for. A number pad types digits only, so typed or pasted text
  // keeps only its digits (Latin, Persian or Arabic-Indic) there, whoever sends it.
  enum class KeyboardType { text, numberPad };
  KeyboardType keyboardType = KeyboardType::text;
  // For a number pad: the most digits the field holds; what would go past it is not inserted.
  std::optional<std::size_t> maxDigits;
  std::shared_ptr<View> inputAccessoryView;
  // The inspectable "done bar" flag as last written through velmora::setDoneAccessory, which also
  // adds the bar; the toolkit only keeps the value.
  bool doneAccessory = false;

  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;

  void onEditingChanged(EditHandler handler) { editHandlers_.push_back(std::move(handler)); }
  // What typing does: the text changes, then every edit handler runs.
  void insertText(const std::string& text);
  void deleteBackward();
  // Removes the character at `index` (counted in user-perceived characters), as a backspace with
  // the caret after it does; an index past the end changes nothing.
  void deleteCharacter(std::size_t index);
  // Overwrites the stored characters before emptying them, so the secret leaves no copy here.
  void wipeText();
  ~TextField() override;

  std::string kind() const override { return "TextField"; }
  std::string content() const override;
  // The text as it may be shown: bullets for secure entry, masked for a card number.
  std::string displayText() const;

private:
  void fireEditingChanged();
  std::string text_;
  std::vector<EditHandler> editHandlers_;
};

// How a complete card number is shown in a log or a message about a payment made with it: first
// six and last four digits, "*" for each digit between, separators kept; fewer than ten digits are
// all "*".
std::string maskCardNumber(const std::string& text);

// How a card number is shown while it is being entered: the first six digits, "*" for every digit
// after them, separators kept. The last four are never shown here: a number still being typed may
// grow, and its last four of one moment are the middle digits of the next, so any state that showed
// them would, together with later ones, give the whole number away. A person's edits only append
// or remove characters, so a digit once among the first six stays there or is deleted.
std::string maskCardNumberAsTyped(const std::string& text);

class Button : public View {
public:
  using View::View;
  using Action = std::function<void()>;

  std::string title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool enabled = true;
  void addAction(Action action) { actions_.push_back(std::move(action)); }
  // A touch-up: runs the actions in the order they were added.
  void sendActions();

  std::string kind() const override { return "Button"; }
  std::string content() const override { return title_; }

private:
  std::string title_;
  std::vector<Action> actions_;
};

class ImageView : public View {
public:
  using View::View;
  std::optional<Image> image;
  std::string kind() const override { return "ImageView"; }
  std::string content() const override { return image ? image->description() : "(empty)"; }
};

// Visible means animating: the indicator spins exactly while it is shown.
class ActivityIndicatorView : public View {
public:
  using View::View;
  bool isAnimating() const { return !hidden; }
  std::string kind() const override { return "ActivityIndicator"; }
  std::string content() const override { return isAnimating() ? "spinning" : ""; }
};

class StackView : public View {
public:
  using View::View;
  void addArrangedSubview(std::shared_ptr<View> view);
  std::vector<std::shared_ptr<View>> arrangedSubviews() const;
  std::string kind() const override { return "StackView"; }

protected:
  void willRemoveSubview(View& view) override;

private:
  std::vector<std::weak_ptr<View>> arranged_;
};

class LayoutConstraint {
public:
  std::string identifier;
  double constant = 0;
};

class BarButtonItem {
public:
  enum class Kind { flexibleSpace, button };
  enum class Style { plain, done };
  Kind kind = Kind::button;
  Style style = Style::plain;
  std::string title;
  std::function<void()> action;
};

class Toolbar : public View {
public:
  using View::View;
  enum class BarStyle { defaultStyle, black };
  BarStyle barStyle = BarStyle::defaultStyle;
  std::vector<BarButtonItem> items;
  void sizeToFit();
  std::string kind() const override { return "Toolbar"; }
};

class PickerView;

class PickerViewDataSource {
public:
  virtual ~PickerViewDataSource() = default;
  virtual int numberOfComponents(PickerView& picker) = 0;
  virtual int numberOfRows(PickerView& picker, int component) = 0;
};

class PickerViewDelegate {
public:
  virtual ~PickerViewDelegate() = default;
  virtual std::optional<std::string> title(PickerView&, int /*row*/, int /*component*/) { return std::nullopt; }
  virtual std::shared_ptr<View> view(PickerView&, int /*row*/, int /*component*/, std::shared_ptr<View> /*reusing*/) {
    return nullptr;
  }
  virtual void didSelectRow(PickerView&, int /*row*/, int /*component*/) {}
};

class PickerView : public View {
public:
  using View::View;
  std::weak_ptr<PickerViewDataSource> dataSource;
  std::weak_ptr<PickerViewDelegate> delegate;

  // Selecting from code tells the delegate nothing.
  void selectRow(int row, int component, bool animated);
  int selectedRow(int component) const;
  int numberOfComponents();
  int numberOfRows(int component);
  void reloadAllComponents();
  // The text a row shows: the delegate's title, else the text of the label its view gives.
  std::string rowText(int row, int component);

  std::string kind() const override { return "Picker"; }
  std::string content() const override;

private:
  std::vector<int> selected_;
  std::vector<std::shared_ptr<View>> rowViews_;  // offered for reuse
};

class TableViewCell : public View {
public:
  using View::View;
  std::string reuseIdentifier;
  std::string kind() const override { return "TableViewCell"; }
};

class TableView : public View {
public:
  using View::View;
  using CellFactory = std::function<std::shared_ptr<TableViewCell>()>;
  void registerCell(const std::string& identifier, CellFactory factory);
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);
  std::string kind() const override { return "TableView"; }

private:
  std::vector<std::pair<std::string, CellFactory>> factories_;
};

}  // namespace velmora::ui
