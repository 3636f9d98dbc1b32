// The headless toolkit: presentation, responders and the keyboard, what a person can reach, and
// what the renderer lets out.
#include "support/log_capture.hpp"

#include <velmora/platform/notification_center.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/storyboard.hpp>
#include <velmora/ui/window.hpp>

#include <gmock/gmock.h>

namespace velmora::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A screen that writes its lifecycle calls into a shared journal.
class Journaled : public ViewController {
public:
  // Holds a reference to the journal, which must outlive it. Each lifecycle call appends
  // "<name>.<event>".
  Journaled(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  void viewDidLoad() override { journal_.push_back(name_ + ".load"); }
  void viewWillAppear(bool) override { journal_.push_back(name_ + ".willAppear"); }
  void viewDidAppear(bool) override { journal_.push_back(name_ + ".didAppear"); }
  void viewWillDisappear(bool) override { journal_.push_back(name_ + ".willDisappear"); }
  void viewDidDisappear(bool) override { journal_.push_back(name_ + ".didDisappear"); }
  std::string typeName() const override { return name_; }

private:
  std::string name_;
  std::vector<std::string>& journal_;
};

// One OK action in the default style. Tapping it runs onOk when one was given; the handler holds
// its own copy of onOk.
std::shared_ptr<AlertController> alertWith(const std::string& title, std::function<void()> onOk = {}) {
  auto alert = std::make_shared<AlertController>(title, "message");
  alert->addAction(AlertAction("OK", AlertAction::Style::defaultStyle, [onOk](const AlertAction&) {
    if (onOk) onOk();
  }));
  return alert;
}

TEST(Presentation, SheetsLeaveThePresenterAloneAndDismissTopFirst) {
  std::vector<std::string> journal;
  auto root = std::make_shared<Journaled>("root", journal);
  auto window = Window::create(root);
  auto a = std::make_shared<Journaled>("a", journal);
  auto b = std::make_shared<Journaled>("b", journal);
  // Drops what creating the window with root wrote, so only a's and b's calls are checked.
  journal.clear();

  bool presented = false;
  root->present(a, true, [&] { presented = true; });
  a->present(b, true);
  // Although the present was animated, its completion has already run.
  EXPECT_TRUE(presented);
  EXPECT_EQ(window->topViewController(), b);
  EXPECT_EQ(b->presentingViewController(), a);
  EXPECT_EQ(a->presentedViewController(), b);

  bool dismissed = false;
  // Dismissing a also removes b, which it presents. The expected journal shows b disappearing
  // before a, top first.
  a->dismiss(true, [&] { dismissed = true; });
  EXPECT_TRUE(dismissed);
  EXPECT_THAT(journal, ElementsAre("a.load", "a.willAppear", "a.didAppear", "b.load", "b.willAppear", "b.didAppear",
                                   "b.willDisappear", "b.didDisappear", "a.willDisappear", "a.didDisappear"));
  EXPECT_EQ(window->topViewController(), root);

  journal.clear();
  // Neither call changes anything, and no lifecycle call is journaled.
  a->dismiss(true);     // no longer presented
  root->dismiss(true);  // the root is never presented
  EXPECT_TRUE(journal.empty());
}

TEST(Presentation, RefusesWhatCannotBeShownAndQueuesAlerts) {
  testing::LogCapture console;
  std::vector<std::string> journal;
  auto root = std::make_shared<Journaled>("root", journal);
  auto window = Window::create(root);
  auto a = std::make_shared<Journaled>("a", journal);
  auto outsider = std::make_shared<Journaled>("outsider", journal);

  // outsider is in no window, so its present is refused, as is the second present by root below.
  outsider->present(std::make_shared<ViewController>(), true);
  root->present(a, true);
  root->present(std::make_shared<Journaled>("second", journal), true);  // root already presents a
  EXPECT_EQ(window->topViewController(), a);
  // Refusals are reported on the console, which the LogCapture holds.
  EXPECT_TRUE(console.contains("present refused"));

  // Two alerts raised by a while it shows one: the second waits, then shows.
  a->present(alertWith("first"), true);
  a->present(alertWith("second"), true);
  // An alert raised by root while root presents a waits for a to go.
  root->present(alertWith("from root"), true);
  // The alerts show one at a time, in the order they were raised. After the second OK, a is back
  // on top.
  EXPECT_EQ(std::dynamic_pointer_cast<AlertController>(window->topViewController())->title, "first");
  window->tapAlertAction("OK");
  EXPECT_EQ(std::dynamic_pointer_cast<AlertController>(window->topViewController())->title, "second");
  window->tapAlertAction("OK");
  EXPECT_EQ(window->topViewController(), a);
  a->dismiss(true);
  // Root's alert waited until a went away.
  EXPECT_EQ(std::dynamic_pointer_cast<AlertController>(window->topViewController())->title, "from root");

  // An alert whose presenter has gone is dropped.
  window->tapAlertAction("OK");
  auto c = std::make_shared<Journaled>("c", journal);
  root->present(c, true);
  auto d = std::make_shared<Journaled>("d", journal);
  c->present(d, true);
  // c already presents d, so this alert waits. Dismissing c takes d with it, and the waiting
  // alert, whose presenter has gone, never shows.
  c->present(alertWith("lost with c"), true);
  c->dismiss(true);
  EXPECT_EQ(window->topViewController(), root);
}

TEST(Presentation, AnAlertActionDismissesBeforeItsHandlerRuns) {
  // A window made without a controller still has a root, which presents the alert.
  auto window = Window::create(nullptr);
  auto root = window->rootViewController();
  std::shared_ptr<ViewController> topDuringHandler;
  root->present(alertWith("t", [&] { topDuringHandler = window->topViewController(); }), true);
  // An action title the alert lacks throws UserActionError. The alert stays up, because the OK tap
  // after it still runs the handler.
  EXPECT_THROW(window->tapAlertAction("Cancel"), UserActionError);
  window->tapAlertAction("OK");
  // The handler saw root on top: the alert was already dismissed when it ran.
  EXPECT_EQ(topDuringHandler, root);
}

// A screen with two text fields, a button and a hidden cover. The cover is added last and blocks
// interaction below it once shown. edits records the text after each editing-changed event of
// field, and taps counts the button's actions. The lambdas capture this, so a Form must stay where
// it was built.
struct Form {
  std::shared_ptr<Window> window = Window::create(nullptr);
  std::shared_ptr<ViewController> screen = std::make_shared<ViewController>();
  std::shared_ptr<TextField> field = std::make_shared<TextField>();
  std::shared_ptr<TextField> other = std::make_shared<TextField>();
  std::shared_ptr<Button> button = std::make_shared<Button>();
  std::shared_ptr<View> cover = std::make_shared<View>();
  std::vector<std::string> edits;
  int taps = 0;

  Form() {
    screen->setViewFactory([this](ViewController&) {
      auto root = std::make_shared<View>();
      field->identifier = "field";
      other->identifier = "other";
      button->identifier = "button";
      cover->identifier = "cover";
      cover->blocksInteractionBelow = true;
      cover->hidden = true;
      root->addSubview(field);
      root->addSubview(other);
      root->addSubview(button);
      root->addSubview(cover);
      return root;
    });
    field->onEditingChanged([this](TextField& f) { edits.push_back(f.text()); });
    button->addAction([this] { ++taps; });
    // Presented without animation, so the form is on top as soon as the constructor returns.
    window->rootViewController()->present(screen, false);
  }
};

TEST(UserActions, TypingPastingAndDeletingFireOneEventPerChange) {
  Form form;
  // Text set by code fires no editing event; only the user actions below do.
  form.field->setText("set by code");
  EXPECT_TRUE(form.edits.empty());
  form.field->setText("");
  // Each typed character is one change, a multi-byte one included: three characters give three
  // events. The paste of "3456" gives one event, and deleteBackward removes the single last
  // character with one more.
  form.window->type("field", "۱2ب");
  form.window->paste("field", "3456");
  form.window->deleteBackward("field");
  EXPECT_THAT(form.edits, ElementsAre("۱", "۱2", "۱2ب", "۱2ب3456", "۱2ب345"));
  // wipeText clears the text without an event, so edits stays at five.
  form.field->wipeText();
  EXPECT_EQ(form.field->text(), "");
  EXPECT_EQ(form.edits.size(), 5u);
}

TEST(UserActions, HiddenDisabledCoveredAndMissingViewsRefuseThePerson) {
  Form form;
  form.window->tap("button");
  EXPECT_EQ(form.taps, 1);

  form.cover->hidden = false;  // a loading cover drawn over everything before it
  // While the cover is visible, a tap or typing on anything under it throws. Removing the cover
  // lets the next tap through.
  EXPECT_THROW(form.window->tap("button"), UserActionError);
  EXPECT_THROW(form.window->type("field", "1"), UserActionError);
  form.cover->removeFromSuperview();
  form.window->tap("button");
  EXPECT_EQ(form.taps, 2);

  form.button->enabled = false;
  // A disabled button, a disabled field, a hidden field and an unknown id each throw.
  EXPECT_THROW(form.window->tap("button"), UserActionError);
  form.field->enabled = false;
  EXPECT_THROW(form.window->type("field", "1"), UserActionError);
  form.other->hidden = true;
  EXPECT_THROW(form.window->paste("other", "1"), UserActionError);
  EXPECT_THROW(form.window->tap("nothing"), UserActionError);
  EXPECT_EQ(form.taps, 2);
  // None of the refused actions ran the button or changed a text.
  EXPECT_TRUE(form.edits.empty());
}

TEST(Keyboard, FollowsTheFirstResponder) {
  Form form;
  std::vector<std::pair<std::string, Rect>> posted;
  int owner = 0;
  auto& centre = platform::NotificationCenter::defaultCenter();
  // Observes all three notifications with &owner as the token, so one removeObserver drops them
  // all.
  for (const char* name : {keyboardWillShowNotification, keyboardWillHideNotification, keyboardWillChangeFrameNotification}) {
    centre.addObserver(&owner, name, [&](const platform::Notification& n) {
      posted.emplace_back(n.name, std::any_cast<Rect>(n.userInfo.at(keyboardFrameEndUserInfoKey)));
      // Every notification carries a 0.25 s animation duration.
      EXPECT_EQ(std::any_cast<double>(n.userInfo.at(keyboardAnimationDurationUserInfoKey)), 0.25);
    });
  }
  form.window->type("field", "1");
  EXPECT_TRUE(form.field->isFirstResponder());
  form.other->becomeFirstResponder();  // moving focus keeps the keyboard up
  EXPECT_FALSE(form.field->isFirstResponder());
  // Resigning a field that is not first responder returns false. Resigning the current one returns
  // true and hides the keyboard.
  EXPECT_FALSE(form.field->resignFirstResponder());
  EXPECT_TRUE(form.other->resignFirstResponder());
  centre.removeObserver(&owner);

  const auto screen = Screen::main().bounds();
  // A 300-point keyboard: when shown, its frame ends at the bottom of the screen bounds; when
  // hidden, it starts at the bottom. On a screen 800 tall, for example, up starts at y 500 and
  // down at y 800.
  const Rect up = makeRect(0, screen.height() - 300, screen.width(), 300);
  const Rect down = makeRect(0, screen.height(), screen.width(), 300);
  using P = std::pair<std::string, Rect>;
  // Typing posts show and change-frame. Moving focus posts nothing, and resigning posts hide and
  // change-frame.
  EXPECT_THAT(posted, ElementsAre(P{keyboardWillShowNotification, up}, P{keyboardWillChangeFrameNotification, up},
                                  P{keyboardWillHideNotification, down}, P{keyboardWillChangeFrameNotification, down}));
  EXPECT_FALSE(form.window->isKeyboardVisible());
}

TEST(Keyboard, TheDoneItemOfTheAccessoryBarRuns) {
  Form form;
  auto bar = std::make_shared<Toolbar>();
  bool done = false;
  // A flexible space and a done-style item titled "OK". tapAccessory looks the item up by its
  // title.
  bar->items = {BarButtonItem{BarButtonItem::Kind::flexibleSpace, BarButtonItem::Style::plain, "", {}},
                BarButtonItem{BarButtonItem::Kind::button, BarButtonItem::Style::done, "OK", [&] { done = true; }}};
  form.field->inputAccessoryView = bar;
  form.window->tapAccessory("field", "OK");
  EXPECT_TRUE(done);
  // An unknown title throws, and so does "other", which has no accessory bar.
  EXPECT_THROW(form.window->tapAccessory("field", "Nope"), UserActionError);
  EXPECT_THROW(form.window->tapAccessory("other", "OK"), UserActionError);
}

TEST(Renderer, ShowsWhatIsVisibleAndNoSecretInClear) {
  Form form;
  // A card-number field renders masked as typed: the first six digits show, and every later digit
  // becomes a star, the last four included. A secure field shows one dot per character.
  form.field->isCardNumber = true;
  form.field->setText("6037-9912-3456-7890");
  form.other->secureTextEntry = true;
  form.other->setText("۱۲۳4");
  form.button->setTitle("Pay");
  auto struck = std::make_shared<Label>();
  struck->identifier = "price";
  // The last flag makes the label struck through, which the renderer writes between "~~".
  struck->setAttributedText(AttributedText{"120,000", std::nullopt, std::nullopt, true});
  form.screen->view()->addSubview(struck);
  const auto text = render(*form.window);
  EXPECT_THAT(text, HasSubstr("field TextField: \"6037-99**-****-****\""));
  EXPECT_THAT(text, HasSubstr("other TextField: \"••••\""));
  EXPECT_THAT(text, HasSubstr("button Button: Pay"));
  EXPECT_THAT(text, HasSubstr("price Label: ~~120,000~~"));
  // The hidden cover is left out of the rendering.
  EXPECT_THAT(text, Not(HasSubstr("cover")));
  EXPECT_THAT(text, Not(HasSubstr("9912")));
  EXPECT_THAT(text, Not(HasSubstr("۱۲۳")));
  // Rendering twice gives the same text, so render changes nothing it draws.
  EXPECT_EQ(render(*form.window), text);
}

TEST(Renderer, MasksCardNumbersByDigits) {
  // Finished numbers: with sixteen digits only the first six and last four show, and dashes stay
  // where they were. Six digits become all stars, and ten digits stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"603799", "******"}, {"6037991234567890", "603799******7890"},
      {"6037-9912-3456-7890", "6037-99**-****-7890"}, {"6037991234", "6037991234"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(maskCardNumber(in), out) << in;
  // While typed: the first six only, whatever the length.
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"", ""}, {"603", "603"}, {"6037-99", "6037-99"}, {"6037-9912-3", "6037-99**-*"},
      {"6037-9912-3456-7890", "6037-99**-****-****"}, {"6037-9912-3456-7890-123", "6037-99**-****-****-***"}};
  for (const auto& [in, out] : typed) EXPECT_EQ(maskCardNumberAsTyped(in), out) << in;
}

// A number pad with maxDigits 4 drops non-digits, keeps digits of other scripts and cuts extra
// digits. An insertion that keeps nothing fires no event: "12345" keeps "1234" with one edit, and
// "6" then adds nothing.
TEST(TextField, ANumberPadTakesDigitsUpToItsMaximum) {
  const struct {
    std::vector<std::string> typed;
    std::string text;
    int edits;
  } cases[] = {
      {{"12a3"}, "123", 1},
      {{"۱۲", "٣"}, "۱۲٣", 2},
      {{"abc", " ", "-"}, "", 0},
      {{"12345", "6"}, "1234", 1},
      {{"99999999"}, "9999", 1},
  };
  for (const auto& c : cases) {
    TextField field;
    field.keyboardType = TextField::KeyboardType::numberPad;
    field.maxDigits = 4;
    int edits = 0;
    field.onEditingChanged([&](TextField&) { ++edits; });
    // insertText is called on the field directly, with no window involved.
    for (const auto& text : c.typed) field.insertText(text);
    EXPECT_EQ(field.text(), c.text) << c.typed.front();
    EXPECT_EQ(edits, c.edits) << "an insertion that keeps nothing is no edit: " << c.typed.front();
  }
  // The default keyboard has no digit limit.
  TextField free;
  free.insertText("ab1");
  EXPECT_EQ(free.text(), "ab1") << "a text keyboard takes anything";
}

TEST(TextField, DeletesACharacterInTheMiddle) {
  TextField field;
  field.setText("a۱b");
  int edits = 0;
  field.onEditingChanged([&](TextField&) { ++edits; });
  // Positions count characters, not bytes: index 1 is the multi-byte digit. Index 2 of "ab" is
  // past the end, so nothing changes and no event fires.
  field.deleteCharacter(1);
  EXPECT_EQ(field.text(), "ab");
  field.deleteCharacter(2);
  EXPECT_EQ(field.text(), "ab") << "past the end";
  EXPECT_EQ(edits, 1);
}

// Column 0 has three rows and column 1 has two. Each row's view is a Label reading
// "component:row", reusing the offered view when it is a Label.
class TwoColumns : public PickerViewDataSource, public PickerViewDelegate {
public:
  int numberOfComponents(PickerView&) override { return 2; }
  int numberOfRows(PickerView&, int component) override { return component == 0 ? 3 : 2; }
  std::shared_ptr<View> view(PickerView&, int row, int component, std::shared_ptr<View> reusing) override {
    auto label = std::dynamic_pointer_cast<Label>(reusing);
    if (!label) label = std::make_shared<Label>();
    label->setText(std::to_string(component) + ":" + std::to_string(row));
    return label;
  }
  void didSelectRow(PickerView&, int row, int component) override { selected.emplace_back(row, component); }
  std::vector<std::pair<int, int>> selected;
};

TEST(Picker, OnlyThePersonsSelectionReachesTheDelegate) {
  Form form;
  auto picker = std::make_shared<PickerView>();
  picker->identifier = "picker";
  auto source = std::make_shared<TwoColumns>();
  picker->dataSource = source;
  picker->delegate = source;
  form.screen->view()->addSubview(picker);
  // A selection made by code, even animated, does not reach the delegate.
  picker->selectRow(2, 0, true);
  EXPECT_TRUE(source->selected.empty());
  form.window->select("picker", 1, 1);
  // The delegate records (row, component): row 1 of column 1. Column 0 keeps the row 2 chosen by
  // code.
  EXPECT_THAT(source->selected, ElementsAre(std::pair{1, 1}));
  EXPECT_EQ(picker->selectedRow(0), 2);
  // The rendering shows each column's selected row label, column 0 first.
  EXPECT_THAT(render(*form.window), HasSubstr("picker Picker: 0:2 | 1:1"));
  // Column 1 has only two rows, so row 2 throws.
  EXPECT_THROW(form.window->select("picker", 2, 1), UserActionError);
}

TEST(Views, StackArrangementAndRemoval) {
  auto stack = std::make_shared<StackView>();
  auto a = std::make_shared<View>();
  auto b = std::make_shared<View>();
  stack->addArrangedSubview(a);
  stack->addArrangedSubview(b);
  // Removing a from its superview also takes it out of the stack's arranged list.
  a->removeFromSuperview();
  EXPECT_EQ(stack->arrangedSubviews(), std::vector<std::shared_ptr<View>>{b});
  EXPECT_EQ(stack->subviews(), std::vector<std::shared_ptr<View>>{b});
  EXPECT_EQ(a->superview(), nullptr);
}

TEST(Views, ImagesComeOnlyFromPngOrJpegBytes) {
  // Header bytes only, no image data. fromData must still accept them and report the size they
  // carry, 2 by 3.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                         0, 0, 0, 2, 0, 0, 0, 3};
  auto image = Image::fromData(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 2u);
  EXPECT_EQ(image->pixelHeight(), 3u);
  // JPEG header bytes alone are accepted. The width expected from them is 7.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 5, 0, 7};
  ASSERT_TRUE(Image::fromData(jpeg));
  EXPECT_EQ(Image::fromData(jpeg)->pixelWidth(), 7u);
  const std::vector<std::uint8_t> text = {'<', 'h', 't', 'm', 'l'};
  // Bytes without a PNG or JPEG start, and empty data, give no image.
  EXPECT_FALSE(Image::fromData(text));
  EXPECT_FALSE(Image::fromData({}));
}

TEST(Views, FontsAreFoundOnlyWhenRegistered) {
  // An unregistered name gives no font.
  EXPECT_FALSE(Font::named("Test Sans", 12));
  Font::registerFont("Test Sans");
  EXPECT_EQ(Font::named("Test Sans", 12), (Font{"Test Sans", 12}));
  // Unregistering keeps the registry clean for later tests. A system font needs no registration.
  Font::unregisterFont("Test Sans");
  EXPECT_EQ(Font::system(17).size, 17);
}

class PortraitOnly : public ViewController {
public:
  // Only portrait is allowed while this screen is on top.
  unsigned supportedInterfaceOrientations() override { return portraitMask; }
};

TEST(Device, RotationFollowsTheTopScreensWishes) {
  auto window = Window::create(nullptr);
  Device::current().rotate(DeviceOrientation::landscapeLeft);
  // With no restricting screen, the window follows the device.
  EXPECT_EQ(window->interfaceOrientation, DeviceOrientation::landscapeLeft);
  window->rootViewController()->present(std::make_shared<PortraitOnly>(), false);
  Device::current().rotate(DeviceOrientation::portrait);
  Device::current().rotate(DeviceOrientation::landscapeRight);
  EXPECT_EQ(Device::current().orientation(), DeviceOrientation::landscapeRight);
  // The device reports landscapeRight, but the window stays portrait because the top screen allows
  // nothing else.
  EXPECT_EQ(window->interfaceOrientation, DeviceOrientation::portrait);
  // Puts the shared device back in portrait for the tests that follow.
  Device::current().setOrientation(DeviceOrientation::portrait);
}

TEST(Storyboards, BuildRegisteredScreensByName) {
  Storyboard::registerViewController("TestBoard", "Plain", [] { return std::make_shared<PortraitOnly>(); });
  const Storyboard board("TestBoard", platform::Bundle::main());
  EXPECT_TRUE(std::dynamic_pointer_cast<PortraitOnly>(board.instantiateViewController("Plain")));
  // A name the board does not know gives null, and so does a known name under another board.
  EXPECT_EQ(board.instantiateViewController("Other"), nullptr);
  EXPECT_EQ(Storyboard("Elsewhere", platform::Bundle::main()).instantiateViewController("Plain"), nullptr);
  // The builder receives the owner, tags it and returns one view. instantiate returns what the
  // builder made, and a nib that was never registered gives an empty list.
  Nib::registerNib("TestNib", [](std::shared_ptr<View> owner) {
    auto view = std::make_shared<Label>();
    owner->identifier = "owned";
    return std::vector<std::shared_ptr<View>>{view};
  });
  auto owner = std::make_shared<View>();
  EXPECT_EQ(Nib::instantiate("TestNib", owner).size(), 1u);
  EXPECT_EQ(owner->identifier, "owned");
  EXPECT_TRUE(Nib::instantiate("Missing", owner).empty());
}

}  // namespace
}  // namespace velmora::ui
