// The window as the page receives it, and a person's actions from the page.
#include <velmora/payloads/strings.hpp>
#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/web/screen_state.hpp>

#include <gmock/gmock.h>

namespace velmora::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Months serves as both the data source and the delegate of one picker: component 0 has 3 rows and
// component 1 has 12, and every selection the picker reports is appended to chosen as a
// (component, row) pair.
class Months final : public ui::PickerViewDataSource, public ui::PickerViewDelegate {
public:
  int numberOfComponents(ui::PickerView&) override { return 2; }
  int numberOfRows(ui::PickerView&, int component) override { return component == 0 ? 3 : 12; }
  std::optional<std::string> title(ui::PickerView&, int row, int component) override {
    // Titles are one-based, so row 2 of component 0 is "y3" and row 11 of component 1 is "m12";
    // the first test reads "y3" back from the description.
    return (component == 0 ? "y" : "m") + std::to_string(row + 1);
  }
  void didSelectRow(ui::PickerView&, int row, int component) override { chosen.emplace_back(component, row); }
  std::vector<std::pair<int, int>> chosen;
};

// A card form: what the checkout's screens are made of.
struct Form {
  // The constructor presents onto rootViewController(), so this window must have a root controller
  // even though it is created from nullptr; the tests count that root as covered.
  std::shared_ptr<ui::Window> window = ui::Window::create(nullptr);
  std::shared_ptr<ui::ViewController> screen = std::make_shared<ui::ViewController>();
  std::shared_ptr<Months> months = std::make_shared<Months>();
  // Incremented only by the pay button's action, so the tests can tell whether a tap really
  // reached the button.
  int taps = 0;

  Form() {
    // Both the factory and the pay action capture this, so a Form must stay where it was built: a
    // copy would still bump the original's taps.
    screen->setViewFactory([this](ui::ViewController&) {
      auto root = std::make_shared<ui::View>();
      auto title = std::make_shared<ui::Label>();
      title->identifier = "title";
      // Only the strikethrough flag is checked later, as "strikethrough": true on the "title"
      // entry.
      title->setAttributedText(ui::AttributedText{.text = "120,000", .font = std::nullopt, .color = std::nullopt, .strikethrough = true});
      auto card = std::make_shared<ui::TextField>();
      card->identifier = "card";
      card->isCardNumber = true;
      // Gives the card field a keyboard accessory whose button title the description lists under
      // "accessory", and which the "accessory" op taps by that title to end editing.
      addDoneButtonOnKeyboard(card);
      auto cvv2 = std::make_shared<ui::TextField>();
      cvv2->identifier = "cvv2";
      // A secure field is described with one bullet per character plus "secure": true, so "4321"
      // becomes four bullets and its digits never reach the page.
      cvv2->secureTextEntry = true;
      auto hidden = std::make_shared<ui::Label>();
      hidden->identifier = "hidden";
      // A hidden view is left out of the description entirely, which is why view("hidden") comes
      // back null.
      hidden->hidden = true;
      auto pay = std::make_shared<ui::Button>();
      pay->identifier = "pay";
      pay->setTitle("پرداخت");
      pay->addAction([this] { ++taps; });
      auto picker = std::make_shared<ui::PickerView>();
      picker->identifier = "picker";
      // The picker receives months as both data source and delegate; the Form's shared_ptr member
      // keeps that object alive while the picker is in use.
      picker->dataSource = months;
      picker->delegate = months;
      // The children appear in the description in this order, but view() searches by id, so the
      // tests do not depend on it.
      for (const auto& v : std::initializer_list<std::shared_ptr<ui::View>>{title, card, cvv2, hidden, pay, picker}) {
        root->addSubview(v);
      }
      return root;
    });
    // After this call the form is the only entry in "screens", and views() reads its root.
    window->rootViewController()->present(screen, false);
  }

  // at(0) throws if no screen is described, so a form that failed to show fails loudly instead of
  // yielding an empty list.
  json views() const { return describe(*window)["screens"].at(0)["root"]["children"]; }
  // A linear search by "id" over the root's direct children only; JSON null means no drawn view
  // has that id.
  json view(const std::string& id) const {
    for (const auto& v : views()) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }
};

// Typing and pasting put real digits in the fields, and the description must show only their
// masked forms.
TEST(ScreenState, DescribesWhatIsShownAndHidesWhatWasTyped) {
  Form form;
  const std::string pan = "6037991234567890";
  perform(*form.window, {{"op", "type"}, {"id", "card"}, {"text", pan}});
  perform(*form.window, {{"op", "paste"}, {"id", "cvv2"}, {"text", "4321"}});

  const auto state = describe(*form.window);
  ASSERT_EQ(state["screens"].size(), 1u) << "the host's own root screen is covered";
  EXPECT_EQ(state["screens"][0]["type"], "ViewController");
  // The first six digits stay and the remaining ten become stars: "6037991234567890" turns into
  // "603799**********".
  EXPECT_EQ(form.view("card")["value"], "603799**********");
  // The later paste into cvv2 takes focus, so the card field carries no "focused" key at all
  // rather than false.
  EXPECT_FALSE(form.view("card").contains("focused")) << "a paste into another field moved the focus";
  EXPECT_EQ(form.view("cvv2")["value"], "••••");
  EXPECT_EQ(form.view("cvv2")["secure"], true);
  EXPECT_EQ(form.view("title")["strikethrough"], true);
  EXPECT_EQ(form.view("pay")["title"], "پرداخت");
  EXPECT_TRUE(form.view("hidden").is_null()) << "hidden views are not drawn";
  const auto picker = form.view("picker");
  ASSERT_EQ(picker["components"].size(), 2u);
  EXPECT_EQ(picker["components"][1]["rows"].size(), 12u);
  EXPECT_EQ(picker["components"][0]["rows"][2], "y3");

  // The whole dump is searched, so neither the hidden card digits nor the CVV2 may appear in any
  // field of the description.
  const auto text = state.dump();
  EXPECT_THAT(text, Not(HasSubstr("1234567890")));
  EXPECT_THAT(text, Not(HasSubstr("4321")));
}

TEST(ScreenState, ActionsReachTheWindowAsAPersonsCalls) {
  Form form;
  perform(*form.window, {{"op", "type"}, {"id", "card"}, {"text", "603"}});
  // Typing focuses the field, so the description now lists its accessory button and "focused":
  // true.
  EXPECT_EQ(form.view("card")["accessory"], json::array({"تایید"}));
  EXPECT_EQ(form.view("card")["focused"], true);
  // A delete with no "at" or "count" removes one character from the end: "603" becomes "60".
  perform(*form.window, {{"op", "delete"}, {"id", "card"}});
  EXPECT_EQ(form.window->find<ui::TextField>("card")->text(), "60");
  // The accessory is found by its title; tapping it makes the card field stop being first
  // responder.
  perform(*form.window, {{"op", "accessory"}, {"id", "card"}, {"title", "تایید"}});
  EXPECT_FALSE(form.window->find<ui::TextField>("card")->isFirstResponder());

  perform(*form.window, {{"op", "tap"}, {"id", "pay"}});
  EXPECT_EQ(form.taps, 1);
  // Selecting row 4 of component 1 reaches the delegate as the pair (1, 4), and the description
  // then reports that row as "selected".
  perform(*form.window, {{"op", "select"}, {"id", "picker"}, {"row", 4}, {"component", 1}});
  EXPECT_EQ(form.months->chosen, (std::vector<std::pair<int, int>>{{1, 4}}));
  EXPECT_EQ(form.view("picker")["components"][1]["selected"], 4);

  auto alert = std::make_shared<ui::AlertController>(std::string("t"), std::string("m"));
  bool confirmed = false;
  alert->addAction(ui::AlertAction("باشه", ui::AlertAction::Style::cancel, [&](const auto&) { confirmed = true; }));
  form.screen->present(alert, false);
  // A presented alert is the last entry in "screens", after the form it covers.
  const auto shown = describe(*form.window)["screens"].back();
  EXPECT_EQ(shown["type"], "Alert");
  EXPECT_EQ(shown["actions"][0], (json{{"title", "باشه"}, {"style", "cancel"}}));
  // The "alert" op picks an action by title and runs its handler, which sets confirmed.
  perform(*form.window, {{"op", "alert"}, {"title", "باشه"}});
  EXPECT_TRUE(confirmed);

  perform(*form.window, {{"op", "dismiss"}});
  // After a single dismiss, the root controller is on top again.
  EXPECT_EQ(form.window->topViewController(), form.window->rootViewController());
}

TEST(ScreenState, ASelectionIsDeletedAtOnce) {
  Form form;
  perform(*form.window, {{"op", "type"}, {"id", "cvv2"}, {"text", "1234"}});
  // "1234" with at 2 and count 2 becomes "14": the two characters "23" are removed in one action.
  perform(*form.window, {{"op", "delete"}, {"id", "cvv2"}, {"at", 2}, {"count", 2}});
  EXPECT_EQ(form.window->find<ui::TextField>("cvv2")->text(), "14");
  // Asking for 5 characters from the two-character "14" empties the field instead of failing.
  perform(*form.window, {{"op", "delete"}, {"id", "cvv2"}, {"count", 5}});
  EXPECT_EQ(form.window->find<ui::TextField>("cvv2")->text(), "") << "more than the field holds empties it";
  // Counts of 0 and 1025 are refused as malformed before the field is touched.
  for (const int count : {0, 1025}) {
    EXPECT_THROW(perform(*form.window, {{"op", "delete"}, {"id", "cvv2"}, {"count", count}}), BadAction) << count;
  }
}

TEST(ScreenState, TellsThePageWhatItLaysOutAroundTheViews) {
  Form form;
  auto state = describe(*form.window);
  // A screen presented over the root is marked "presented": true, so the page can offer to put it
  // away.
  EXPECT_EQ(state["screens"][0]["presented"], true) << "the host's form was presented over its root";
  // A window built around its own controller describes that root alone, without a "presented" key.
  const auto alone = ui::Window::create(std::make_shared<ui::ViewController>());
  EXPECT_FALSE(describe(*alone)["screens"][0].contains("presented")) << "the root cannot be put away";

  // An alert about a field names it while the field is on the screen under it.
  const auto field = form.window->find<ui::TextField>("card");
  // Renaming the field to textFieldCardNumber is what lets an invalid-card-number alert be tied to
  // it.
  field->identifier = "textFieldCardNumber";
  const auto invalid = ValidationError::description(ValidationError::Case::invalidCardNumber);
  // Each row gives an alert message, whether the card field is hidden under it, and the id the
  // alert should name, or nullptr if it names none.
  const struct {
    std::string message;
    bool fieldHidden;
    const char* about;
  } alerts[] = {
      {invalid, false, "textFieldCardNumber"},
      {invalid, true, nullptr},
      {Strings::ERROR_UNKNOWN, false, nullptr},
  };
  for (const auto& a : alerts) {
    // A hidden field is not on screen, so the same invalid-card message must then name nothing.
    field->hidden = a.fieldHidden;
    auto alert = std::make_shared<ui::AlertController>(Strings::ERROR, a.message);
    alert->addAction(ui::AlertAction(Strings::OK, ui::AlertAction::Style::defaultStyle));
    form.screen->present(alert, false);
    const auto described = describe(*form.window)["screens"].back();
    // value("about", "") yields "" when the key is absent, so a missing link fails the comparison
    // instead of throwing.
    if (a.about) EXPECT_EQ(described.value("about", ""), a.about) << a.message;
    else EXPECT_FALSE(described.contains("about")) << a.message << (a.fieldHidden ? " over a hidden field" : "");
    // Tapping OK ends each alert before the next row presents a new one.
    perform(*form.window, {{"op", "alert"}, {"title", Strings::OK}});
  }

  // The card screen's amount, as its pay button names it, for the top of the page.
  auto card = ShaparakMobilePaymentViewController::instantiate();
  form.screen->present(card, false);
  // The title is prefix, amount and suffix joined; the amount read back is "120,000" followed by a
  // currency word, not the whole button title.
  card->btnPayOutlet->setTitle(CardScreenText::payPrefix + "120,000" + CardScreenText::paySuffix);
  EXPECT_EQ(describe(*form.window)["screens"].back().value("amount", ""), "120,000 ریال");
  // With an empty pay title the screen carries no "amount" key at all.
  card->btnPayOutlet->setTitle("");
  EXPECT_FALSE(describe(*form.window)["screens"].back().contains("amount")) << "no amount before the payment loads";
}

TEST(ScreenState, RequestsThatAreNoActionChangeNothing) {
  Form form;
  const struct {
    json action;
    const char* why;
  } bad[] = {
      {json::array(), "not an object"},
      {{{"id", "pay"}}, "no op"},
      {{{"op", "launch"}}, "unknown op"},
      {{{"op", "tap"}, {"id", 7}}, "id of the wrong type"},
      {{{"op", "type"}, {"id", "card"}}, "no text"},
      {{{"op", "type"}, {"id", "card"}, {"text", std::string(5000, '1')}}, "text no person types"},
      {{{"op", "select"}, {"id", "picker"}, {"row", "1"}, {"component", 0}}, "row of the wrong type"},
      {{{"op", "select"}, {"id", "picker"}, {"row", -1}, {"component", 0}}, "negative row"},
  };
  // Each of these requests is malformed: it throws BadAction before anything on the window is
  // touched.
  for (const auto& c : bad) EXPECT_THROW(perform(*form.window, c.action), BadAction) << c.why;

  // What a person could not do: the window says why and stays as it was.
  EXPECT_THROW(perform(*form.window, {{"op", "tap"}, {"id", "hidden"}}), ui::UserActionError);
  EXPECT_THROW(perform(*form.window, {{"op", "tap"}, {"id", "nothing"}}), ui::UserActionError);
  EXPECT_THROW(perform(*form.window, {{"op", "alert"}, {"title", "OK"}}), ui::UserActionError);
  EXPECT_THROW(perform(*form.window, {{"op", "select"}, {"id", "picker"}, {"row", 40}, {"component", 1}}),
               ui::UserActionError);
  // None of the refused actions left a trace: the button was never tapped and the card field is
  // still empty.
  EXPECT_EQ(form.taps, 0);
  EXPECT_EQ(form.window->find<ui::TextField>("card")->text(), "");
}

}  // namespace
}  // namespace velmora::web
