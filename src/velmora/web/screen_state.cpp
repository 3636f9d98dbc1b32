/*
 * Turns a ui::Window into the JSON the checkout page draws, and turns the page's JSON actions back
 * into window calls. describe walks the window's screens from bottom to top, and describeScreen
 * and describeView recurse through each screen's view tree. Along the way they add two hints for
 * the page: the amount taken from the pay button and, for an alert, the field under it that its
 * message is about. perform checks each action's members with stringMember, typedText and
 * intMember before calling the window.
 */
#include <velmora/web/screen_state.hpp>

#include <velmora/payloads/strings.hpp>
#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/ui/view_controller.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velmora::web {
namespace {

using nlohmann::json;

// More than any field of the checkout takes; a longer "text" is not a person typing.
constexpr std::size_t kMaxTypedBytes = 1024;

// Only the first two bytes of the PNG signature are checked; every other image, including one of
// four bytes or fewer, is labelled JPEG.
std::string dataUrl(const ui::Image& image) {
  const auto& bytes = image.data();
  const bool png = bytes.size() > 4 && bytes[0] == 0x89 && bytes[1] == 'P';
  return std::string("data:image/") + (png ? "png" : "jpeg") + ";base64," + platform::crypto::base64Encode(bytes);
}

const char* styleName(ui::AlertAction::Style style) {
  switch (style) {
    case ui::AlertAction::Style::cancel: return "cancel";
    case ui::AlertAction::Style::destructive: return "destructive";
    default: return "default";
  }
}

// Builds one view's node and recurses into its visible subviews; a hidden view is dropped with its
// whole subtree, and "children" is omitted when none remain. Only one type branch applies, tested
// in the order label, text field, button, image view, picker.
json describeView(const ui::View& view) {
  json out{{"id", view.identifier}, {"kind", view.kind()}};
  if (view.blocksInteractionBelow) out["cover"] = true;
  if (!view.userInteractionEnabled) out["inert"] = true;
  if (const auto* label = dynamic_cast<const ui::Label*>(&view)) {
    out["text"] = label->text();
    if (label->attributedText() && label->attributedText()->strikethrough) out["strikethrough"] = true;
  } else if (const auto* field = dynamic_cast<const ui::TextField*>(&view)) {
    // displayText is the rendered form (bullets, or the masked card number), so the raw typed
    // value is never put into the JSON.
    out["value"] = field->displayText();
    out["placeholder"] = field->placeholder;
    out["enabled"] = field->enabled;
    if (field->secureTextEntry) out["secure"] = true;
    if (field->isCardNumber) out["cardNumber"] = true;
    if (field->keyboardType == ui::TextField::KeyboardType::numberPad) out["numeric"] = true;
    if (field->isFirstResponder()) out["focused"] = true;
    // Only the accessory bar's buttons are listed, by title; those titles are what an "accessory"
    // action sends back.
    if (const auto* bar = dynamic_cast<const ui::Toolbar*>(field->inputAccessoryView.get())) {
      json titles = json::array();
      for (const auto& item : bar->items) {
        if (item.kind == ui::BarButtonItem::Kind::button) titles.push_back(item.title);
      }
      out["accessory"] = std::move(titles);
    }
  } else if (const auto* button = dynamic_cast<const ui::Button*>(&view)) {
    out["title"] = button->title();
    out["enabled"] = button->enabled;
  } else if (const auto* imageView = dynamic_cast<const ui::ImageView*>(&view)) {
    // An image view without an image gets neither "image" nor "alt".
    if (imageView->image) {
      out["image"] = dataUrl(*imageView->image);
      out["alt"] = imageView->image->description();
    }
  } else if (const auto* picker = dynamic_cast<const ui::PickerView*>(&view)) {
    // Asking a picker for its rows goes through its data source, which is not const.
    auto& p = const_cast<ui::PickerView&>(*picker);
    json components = json::array();
    for (int c = 0; c < p.numberOfComponents(); ++c) {
      json rows = json::array();
      // Every component gets its own row list and selected index, e.g. two components of 12 and 10
      // rows give arrays of 12 and 10 texts.
      for (int r = 0; r < p.numberOfRows(c); ++r) rows.push_back(p.rowText(r, c));
      components.push_back({{"rows", std::move(rows)}, {"selected", p.selectedRow(c)}});
    }
    out["components"] = std::move(components);
  }
  json children = json::array();
  for (const auto& child : view.subviews()) {
    if (!child->hidden) children.push_back(describeView(*child));
  }
  if (!children.empty()) out["children"] = std::move(children);
  return out;
}

// The screens' messages about one view (a field the person has to correct, the button whose
// request failed), by that view's identifier.
const std::vector<std::pair<std::string, std::string>>& messagesAboutAView() {
  using Case = ValidationError::Case;
  namespace card = CardScreenViews;
  // Messages are matched by exact text, and several messages may name the same view; the table is
  // built once, on first use.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {ValidationError::description(Case::invalidCardNumber), card::textFieldCardNumber},
      {ValidationError::description(Case::invalidCCV2), card::textFieldCCV2},
      {CardScreenText::enterCCV2, card::textFieldCCV2},
      {ValidationError::description(Case::invalidExpireDate), card::textFieldExpiryDate},
      {ValidationError::description(Case::invalidPass), card::textFieldPassword},
      {CardScreenText::harimFailed, card::btnHarimOutlet},
      {Strings::PLEASE_ENTER_NAME, "textFieldName"},
      {Strings::PLEASE_ENTER_LONGER_NAME, "textFieldName"},
      {Strings::PLEASE_ENTER_EMAIL, "textFieldEmail"},
      {Strings::PLEASE_ENTER_CORRECT_EMAIL, "textFieldEmail"},
      {Strings::PLEASE_ENTER_MOBILE, "textFieldMobile"},
      {Strings::PLEASE_ENTER_CORRECT_MOBILE, "textFieldMobile"},
      {Strings::PLEASE_ENTER_DESCRIPTION, "textfieldDescription"},
      {Strings::PLEASE_ENTER_LOBGER_DESCRIPTION, "textfieldDescription"},
      {Strings::INVALID_COUPON, "textField"},
  };
  return table;
}

// The view shown on `below` that an alert's message is about, if the alert is one of those.
std::optional<std::string> viewTheAlertIsAbout(const ui::AlertController& alert, ui::ViewController& below) {
  if (!alert.message || !below.isViewLoaded()) return std::nullopt;
  // Entries are tried in order, and a match counts only when the named view exists on the screen
  // below and is not hidden anywhere up its tree. A message naming an absent field falls through
  // to later entries and finally to nullopt.
  for (const auto& [message, id] : messagesAboutAView()) {
    if (message != *alert.message) continue;
    const auto view = below.view()->findView(id);
    if (view && !view->isHiddenInTree()) return id;
  }
  return std::nullopt;
}

// The amount the card screen's pay button names, as the button writes it: the page shows it again
// beside the merchant's name at the top of the screen.
std::optional<std::string> amountToPay(ui::ViewController& screen) {
  auto* card = dynamic_cast<ShaparakMobilePaymentViewController*>(&screen);
  if (!card || !card->btnPayOutlet) return std::nullopt;
  const auto title = card->btnPayOutlet->title();
  const auto& prefix = CardScreenText::payPrefix;
  const auto& suffix = CardScreenText::paySuffix;
  // The title must be strictly longer than prefix and suffix together, and must begin and end with
  // them; the returned text drops only the prefix, so the suffix stays on it.
  if (title.size() <= prefix.size() + suffix.size() || title.compare(0, prefix.size(), prefix) != 0 ||
      title.compare(title.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return title.substr(prefix.size());
}

json describeScreen(ui::ViewController& screen, ui::ViewController* below) {
  // An alert is described from its own title, message and actions rather than a view tree; a
  // missing title or message becomes an empty string.
  if (auto* alert = dynamic_cast<ui::AlertController*>(&screen)) {
    json actions = json::array();
    for (const auto& action : alert->actions()) actions.push_back({{"title", action.title}, {"style", styleName(action.style)}});
    json out{{"type", "Alert"}, {"title", alert->title.value_or("")}, {"message", alert->message.value_or("")},
             {"actions", std::move(actions)}};
    if (below) {
      if (auto about = viewTheAlertIsAbout(*alert, *below)) out["about"] = *about;
    }
    return out;
  }
  json out{{"type", screen.typeName()}, {"root", describeView(*screen.view())}};
  if (auto amount = amountToPay(screen)) out["amount"] = *amount;
  return out;
}

// The returned reference points into `action`, so it is valid only while that JSON lives.
const std::string& stringMember(const json& action, const char* name) {
  const auto found = action.find(name);
  if (found == action.end() || !found->is_string()) throw BadAction(std::string("the action needs a string \"") + name + "\"");
  return found->get_ref<const std::string&>();
}

const std::string& typedText(const json& action) {
  const auto& text = stringMember(action, "text");
  // The limit counts bytes of the UTF-8 string, not characters.
  if (text.size() > kMaxTypedBytes) throw BadAction("the typed text is longer than any field takes");
  return text;
}

int intMember(const json& action, const char* name) {
  const auto found = action.find(name);
  // Only JSON integers pass, so 2.0 or "2" throws; the 0..100000 range check below keeps the cast
  // to int from overflowing.
  if (found == action.end() || !found->is_number_integer()) {
    throw BadAction(std::string("the action needs a whole number \"") + name + "\"");
  }
  const auto value = found->get<std::int64_t>();
  if (value < 0 || value > 100000) throw BadAction(std::string("\"") + name + "\" is out of range");
  return static_cast<int>(value);
}

}  // namespace

json describe(const ui::Window& window) {
  json screens = json::array();
  const auto all = window.screens();
  // The root is the host's own screen; it is drawn only when nothing covers it, as the renderer does.
  for (std::size_t i = all.size() > 1 ? 1 : 0; i < all.size(); ++i) {
    auto described = describeScreen(*all[i], i > 0 ? all[i - 1].get() : nullptr);
    // A presented screen can be put away (the phone's swipe down); the root stays.
    if (i > 0) described["presented"] = true;
    screens.push_back(std::move(described));
  }
  return {{"screens", std::move(screens)}, {"keyboard", window.isKeyboardVisible()}};
}

void perform(ui::Window& window, const json& action) {
  // Every member is checked before its window call runs, so each BadAction is thrown before the
  // window is touched.
  if (!action.is_object()) throw BadAction("an action is a JSON object");
  const auto& op = stringMember(action, "op");
  if (op == "tap") {
    window.tap(stringMember(action, "id"));
  } else if (op == "type") {
    window.type(stringMember(action, "id"), typedText(action));
  } else if (op == "paste") {
    window.paste(stringMember(action, "id"), typedText(action));
  } else if (op == "delete") {
    // "at": the character before the caret, when the caret is not at the end; "count": how many
    // characters up to it go at once (a selection), one by one as backspaces would take them.
    const auto& id = stringMember(action, "id");
    const int count = action.contains("count") ? intMember(action, "count") : 1;
    // A count of 0 is refused here even though intMember accepts 0; the upper bound is the same
    // 1024 as for typed text.
    if (count < 1 || static_cast<std::size_t>(count) > kMaxTypedBytes) throw BadAction("\"count\" is out of range");
    if (action.contains("at")) {
      const int at = intMember(action, "at");
      // Indices run downward from "at", e.g. at=5 and count=3 delete characters 5, 4 and 3, so no
      // deletion moves the next index; the loop stops after index 0 rather than going negative.
      for (int i = 0; i < count && at - i >= 0; ++i) window.deleteCharacter(id, static_cast<std::size_t>(at - i));
    } else {
      // Without "at", count backspaces are sent.
      for (int i = 0; i < count; ++i) window.deleteBackward(id);
    }
  } else if (op == "accessory") {
    window.tapAccessory(stringMember(action, "id"), stringMember(action, "title"));
  } else if (op == "alert") {
    window.tapAlertAction(stringMember(action, "title"));
  } else if (op == "select") {
    window.select(stringMember(action, "id"), intMember(action, "row"), intMember(action, "component"));
  } else if (op == "dismiss") {
    window.dismissInteractively();
  } else {
    throw BadAction("unknown action \"" + op + "\"");
  }
}

}  // namespace velmora::web
