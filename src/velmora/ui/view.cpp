/*
 * Holds the view tree and the views built on it. Each view owns its subviews through shared
 * pointers and sees its superview only weakly. The root also keeps a weak link to its screen,
 * which is how viewController reaches the screen. Text fields reach the window through that link
 * to take and give up focus, and they overwrite their stored text before releasing it. The
 * card-masking helpers, the picker's lookups through its weak data source and delegate, and the
 * table's cell factories each work from the state their own view keeps.
 */
#include <velmora/ui/view.hpp>
#include <velmora/ui/view_controller.hpp>
#include <velmora/ui/window.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/text.hpp>

#include <algorithm>

namespace velmora::ui {
namespace {

// Shared by every view in the process; animate only records its last call here.
bool animationsEnabled = true;
std::optional<View::Animation> recordedAnimation;

}  // namespace

View::View(Rect f) : frame(f) {}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // Detaching first keeps a view in at most one subviews list, so re-adding it to the same parent
  // moves it to the end.
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  if (!parent) return;
  // Runs before the erase, while the view is still listed, so a StackView can drop its arranged
  // entry.
  parent->willRemoveSubview(*this);
  auto keep = shared_from_this();  // the parent may hold the last reference
  auto& list = parent->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
  superview_.reset();
}

bool View::isHiddenInTree() const {
  // Walks up through the weak superview links, locking each parent so it stays alive for the next
  // step.
  for (const View* v = this; v; ) {
    if (v->hidden) return true;
    auto parent = v->superview_.lock();
    v = parent.get();
  }
  return false;
}

std::shared_ptr<View> View::rootView() {
  auto v = shared_from_this();
  while (auto parent = v->superview()) v = parent;
  return v;
}

// Only the root carries owner_, which ViewController::view sets, so a view detached from its
// screen's tree gets null.
std::shared_ptr<ViewController> View::viewController() { return rootView()->owner_.lock(); }

bool View::isDescendant(const View& ancestor) const {
  // Starts at the superview, so a view is never its own descendant.
  for (auto v = superview(); v; v = v->superview()) {
    if (v.get() == &ancestor) return true;
  }
  return false;
}

std::shared_ptr<View> View::findView(const std::string& id) {
  // Pre-order search: the view itself beats its children and earlier subviews beat later ones, so
  // with duplicate identifiers the first match in tree order wins.
  if (identifier == id) return shared_from_this();
  for (const auto& child : subviews_) {
    if (auto found = child->findView(id)) return found;
  }
  return nullptr;
}

void View::setAnimationsEnabled(bool enabled) { animationsEnabled = enabled; }
bool View::areAnimationsEnabled() { return animationsEnabled; }

void View::animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& block) {
  // Recorded even when animations are disabled; the block runs synchronously either way.
  recordedAnimation = Animation{duration, delay, curve};
  if (block) block();
}

std::optional<View::Animation> View::lastAnimation() { return recordedAnimation; }

std::string Label::content() const {
  const auto shown = text();
  if (attributed_ && attributed_->strikethrough) return "~~" + shown + "~~";
  return shown;
}

namespace {

// Keeps separators, shows the digits `shown` picks by their index and total, "*" for the others.
template <class Shown>
std::string maskDigits(const std::string& text, Shown shown) {
  // Only "-" counts as a separator; any other character, a space included, is counted and masked
  // as a digit.
  const auto chars = platform::text::characters(text);
  std::size_t digits = 0;
  for (auto c : chars) digits += c != "-";
  std::string out;
  std::size_t index = 0;
  for (auto c : chars) {
    if (c == "-") {
      out += "-";
      continue;
    }
    // index counts non-separator characters only, so separators do not shift which digits are
    // shown.
    out += shown(index, digits) ? std::string(c) : std::string("*");
    ++index;
  }
  return out;
}

}  // namespace

std::string maskCardNumber(const std::string& text) {
  return maskDigits(text, [](std::size_t index, std::size_t digits) {
    // The digits >= 10 test short-circuits before digits - 4 could wrap. Example:
    // "4111-1111-1111-1111" has 16 digits; indexes 0-5 and 12-15 are kept, giving
    // "4111-11**-****-1111".
    return digits >= 10 && (index < 6 || index >= digits - 4);
  });
}

std::string maskCardNumberAsTyped(const std::string& text) {
  // Example: "411111123" becomes "411111***".
  return maskDigits(text, [](std::size_t index, std::size_t) { return index < 6; });
}

void TextField::setText(std::string text) {
  // The old buffer is overwritten before the move replaces it.
  platform::crypto::cleanse(text_);
  text_ = std::move(text);
}

namespace {

bool isDigitCharacter(std::string_view c) {
  if (c.size() == 1) return c[0] >= '0' && c[0] <= '9';
  // U+0660-0669 (Arabic-Indic) and U+06F0-06F9 (Persian) are two bytes each: D9 A0-A9, DB B0-B9.
  if (c.size() != 2) return false;
  const auto lead = static_cast<unsigned char>(c[0]);
  const auto trail = static_cast<unsigned char>(c[1]);
  return (lead == 0xD9 && trail >= 0xA0 && trail <= 0xA9) || (lead == 0xDB && trail >= 0xB0 && trail <= 0xB9);
}

}  // namespace

void TextField::insertText(const std::string& text) {
  // On a text keyboard the input is appended unfiltered, and handlers run even for an empty
  // string.
  if (keyboardType == KeyboardType::text) {
    text_ += text;
    fireEditingChanged();
    return;
  }
  std::size_t digits = 0;
  // Counts the digits already in the field, so maxDigits caps the total rather than this
  // insertion. Example: maxDigits 4, field "12", insert "a345": "3" and "4" are accepted, "5" is
  // dropped, and the field becomes "1234".
  for (auto c : platform::text::characters(text_)) digits += isDigitCharacter(c);
  std::string accepted;
  for (auto c : platform::text::characters(text)) {
    if (!isDigitCharacter(c) || (maxDigits && digits >= *maxDigits)) continue;
    accepted += c;
    ++digits;
  }
  // Nothing accepted means no change and no edit event.
  if (accepted.empty()) return;
  text_ += accepted;
  // Only the local copy is wiped; the caller's string is left as it was.
  platform::crypto::cleanse(accepted);
  fireEditingChanged();
}

void TextField::deleteBackward() {
  const auto chars = platform::text::characters(text_);
  if (chars.empty()) return;
  // keep is a byte offset. The last character's bytes, however many, are overwritten before resize
  // drops them.
  const auto keep = text_.size() - chars.back().size();
  platform::crypto::cleanse(text_.data() + keep, text_.size() - keep);
  text_.resize(keep);
  fireEditingChanged();
}

void TextField::deleteCharacter(std::size_t index) {
  const auto chars = platform::text::characters(text_);
  if (index >= chars.size()) return;
  std::size_t start = 0;
  // Byte offset of the character, summed from the sizes of the characters before it.
  for (std::size_t i = 0; i < index; ++i) start += chars[i].size();
  const auto length = chars[index].size();
  std::string kept;
  kept.reserve(text_.size() - length);
  kept.append(text_, 0, start).append(text_, start + length);
  // setText wipes the old buffer but fires no event, so the event is fired explicitly next.
  setText(std::move(kept));
  fireEditingChanged();
}

void TextField::wipeText() {
  // Fires no edit event, unlike the typing paths.
  platform::crypto::cleanse(text_);
  text_.clear();
}

TextField::~TextField() { platform::crypto::cleanse(text_); }

void TextField::fireEditingChanged() {
  // A handler may add handlers; run the ones present when the edit happened.
  const auto handlers = editHandlers_;
  for (const auto& handler : handlers) handler(*this);
}

std::string TextField::displayText() const {
  if (secureTextEntry) {
    std::string bullets;
    // One bullet per character as platform::text::length counts them, so a multi-byte character
    // still shows as one bullet.
    for (std::size_t i = 0, n = platform::text::length(text_); i < n; ++i) bullets += "•";
    return bullets;
  }
  // Secure entry takes precedence over card masking.
  if (isCardNumber) return maskCardNumberAsTyped(text_);
  return text_;
}

std::string TextField::content() const {
  // Appended piece by piece: GCC 12 misreads `"literal" + std::string` chains in optimised builds
  // as overlapping copies (a -Wrestrict false positive).
  std::string out;
  // An empty field shows its placeholder in brackets; otherwise the display text is quoted.
  // Example: a card field holding "4111111" renders as "411111*" in quotes.
  if (text_.empty()) {
    out.append("[").append(placeholder).append("]");
  } else {
    out.append("\"").append(displayText()).append("\"");
  }
  if (isFirstResponder()) out += " (focused)";
  if (!enabled) out += " (disabled)";
  return out;
}

bool TextField::becomeFirstResponder() {
  // A field whose root is not a screen in a window cannot take focus and returns false.
  auto controller = viewController();
  auto window = controller ? controller->window() : nullptr;
  if (!window) return false;
  window->makeFirstResponder(std::static_pointer_cast<TextField>(shared_from_this()));
  return true;
}

bool TextField::resignFirstResponder() {
  auto controller = viewController();
  auto window = controller ? controller->window() : nullptr;
  // Resigns only when this field holds focus, so another field's focus is never cleared.
  if (!window || !isFirstResponder()) return false;
  window->makeFirstResponder(nullptr);
  return true;
}

bool TextField::isFirstResponder() const {
  // viewController needs shared_from_this on a non-const view; the object is only read here.
  auto self = const_cast<TextField*>(this);
  auto controller = self->viewController();
  auto window = controller ? controller->window() : nullptr;
  return window && window->firstResponder().get() == this;
}

void Button::sendActions() {
  // The copy means actions added while actions run take effect from the next touch.
  const auto actions = actions_;
  for (const auto& action : actions) action();
}

void StackView::addArrangedSubview(std::shared_ptr<View> view) {
  if (!view) return;
  // Ownership stays with subviews_; arranged_ holds only weak references and keeps the arrangement
  // order.
  addSubview(view);
  arranged_.push_back(view);
}

std::vector<std::shared_ptr<View>> StackView::arrangedSubviews() const {
  std::vector<std::shared_ptr<View>> out;
  for (const auto& w : arranged_) {
    if (auto v = w.lock()) out.push_back(v);
  }
  return out;
}

void StackView::willRemoveSubview(View& view) {
  // Also prunes entries whose views have expired.
  arranged_.erase(std::remove_if(arranged_.begin(), arranged_.end(),
                                 [&](const auto& w) {
                                   auto v = w.lock();
                                   return !v || v.get() == &view;
                                 }),
                  arranged_.end());
}

void Toolbar::sizeToFit() {
  // Fills in a height only when none is set; the width is left untouched.
  if (frame.size.height <= 0) frame.size.height = 44;
}

void PickerView::selectRow(int row, int component, bool) {
  // Negative arguments are ignored. Growing pads the list with row 0, which is also what
  // selectedRow returns for an unknown component.
  if (component < 0 || row < 0) return;
  if (static_cast<std::size_t>(component) >= selected_.size()) selected_.resize(component + 1, 0);
  selected_[component] = row;
}

int PickerView::selectedRow(int component) const {
  if (component < 0 || static_cast<std::size_t>(component) >= selected_.size()) return 0;
  return selected_[component];
}

int PickerView::numberOfComponents() {
  auto source = dataSource.lock();
  // A data source that has expired gives 0 components, so content renders empty.
  return source ? source->numberOfComponents(*this) : 0;
}

int PickerView::numberOfRows(int component) {
  auto source = dataSource.lock();
  return source ? source->numberOfRows(*this, component) : 0;
}

// Drops the cached row views, so the next rowText offers the delegate nothing to reuse.
void PickerView::reloadAllComponents() { rowViews_.clear(); }

std::string PickerView::rowText(int row, int component) {
  auto d = delegate.lock();
  if (!d) return "";
  // The delegate's view is requested only when title returns nullopt.
  if (auto title = d->title(*this, row, component)) return *title;
  std::shared_ptr<View> reusing;
  // One cached view per component is offered for reuse, then replaced by whatever the delegate
  // returns, null included.
  if (static_cast<std::size_t>(component) < rowViews_.size()) reusing = rowViews_[component];
  auto view = d->view(*this, row, component, reusing);
  if (static_cast<std::size_t>(component) >= rowViews_.size()) rowViews_.resize(component + 1);
  rowViews_[component] = view;
  auto label = std::dynamic_pointer_cast<Label>(view);
  // A row view that is not a Label yields empty text.
  return label ? label->text() : "";
}

std::string PickerView::content() const {
  auto self = const_cast<PickerView*>(this);
  std::string out;
  // Joins each component's selected row text with " | ", e.g. "A | B".
  for (int c = 0, n = self->numberOfComponents(); c < n; ++c) {
    if (c) out += " | ";
    out += self->rowText(selectedRow(c), c);
  }
  return out;
}

void TableView::registerCell(const std::string& identifier, CellFactory factory) {
  factories_.emplace_back(identifier, std::move(factory));
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
  // Searches newest first, so a later registration overrides an earlier one; an empty factory is
  // skipped in favour of an older one. Every call builds a new cell, and an unknown identifier
  // gives null.
  for (auto it = factories_.rbegin(); it != factories_.rend(); ++it) {
    if (it->first == identifier && it->second) {
      auto cell = it->second();
      if (cell) cell->reuseIdentifier = identifier;
      return cell;
    }
  }
  return nullptr;
}

}  // namespace velmora::ui
