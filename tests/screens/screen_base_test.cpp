// The screen base and its helpers.
#include "support/card_screen_support.hpp"

#include <velmora/payloads/strings.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/ui/storyboard.hpp>

#include <gmock/gmock.h>

namespace velmora::testing {
namespace {

// Records every call to didCloseDelegate, so the tests can count how often the base reports that
// the screen closed.
class CountingScreen : public VelmoraBaseViewController {
public:
  // Calls the base first and then checkKeyboardheight, which the keyboard test relies on when it
  // expects the view to move as the keyboard appears.
  void viewDidLoad() override {
    VelmoraBaseViewController::viewDidLoad();
    checkKeyboardheight();
  }
  // Counts the closes instead of acting on them.
  void didCloseDelegate() override { ++closes; }
  int closes = 0;
};

// Shows the screen in a fresh window through the root controller, so each test begins with the
// screen on top.
struct Host {
  std::shared_ptr<ui::Window> window = ui::Window::create(nullptr);
  std::shared_ptr<CountingScreen> screen = std::make_shared<CountingScreen>();
  Host() { window->rootViewController()->present(screen, true); }
};

// Three separate hosts, each checking one way the screen can leave or stay.
TEST(ScreenBase, ReportsACloseOnceAndNeverForAHandOver) {
  {
    Host host;
    // Passing true counts as handing over to another screen, so no close is reported and
    // presentNewUIViewViewController is set.
    host.screen->dismiss(true);
    EXPECT_EQ(host.screen->closes, 0);
    EXPECT_TRUE(host.screen->presentNewUIViewViewController);
  }
  {
    Host host;
    host.screen->dismiss(false);
    // Once the screen is gone, a second dismiss must not add another close.
    host.screen->dismiss(false);  // no longer presented
    EXPECT_EQ(host.screen->closes, 1);
  }
  {
    Host host;
    // Presenting over the screen keeps it in place, so no close is counted; only the interactive
    // dismiss below counts, once, even when repeated.
    host.screen->present(std::make_shared<ui::ViewController>());  // a sheet over it closes nothing
    EXPECT_EQ(host.screen->closes, 0);
    host.window->dismissInteractively();
    host.window->dismissInteractively();
    EXPECT_EQ(host.screen->closes, 1);
  }
}

// The view's origin moves up by the keyboard height, or by keyboardPaddingSize when that is set,
// and returns to zero when the keyboard hides.
TEST(ScreenBase, LiftsByThePaddingOrTheKeyboardHeight) {
  Host host;
  auto root = host.screen->view();
  host.window->showKeyboard(300);
  EXPECT_EQ(root->frame.origin.y, -300);
  // While the view is already lifted, a second show leaves the 300-point offset as it is.
  host.window->showKeyboard(200);  // the second show does nothing
  EXPECT_EQ(root->frame.origin.y, -300);
  host.window->hideKeyboard();
  EXPECT_EQ(root->frame.origin.y, 0);
  // With a padding of 200, a 340-point keyboard lifts the view by 200 rather than 340.
  host.screen->keyboardPaddingSize = 200;
  host.window->showKeyboard(340);
  EXPECT_EQ(root->frame.origin.y, -200);
  host.window->hideKeyboard();
  // A notification with no frame, or with a frame that is not a rect, must leave the origin at
  // zero.
  platform::NotificationCenter::defaultCenter().post(ui::keyboardWillShowNotification, {});  // no frame
  platform::NotificationCenter::defaultCenter().post(ui::keyboardWillShowNotification,
                                                     {{ui::keyboardFrameEndUserInfoKey, std::string("not a rect")}});
  EXPECT_EQ(root->frame.origin.y, 0);
}

// Once the host is gone, the weak pointer must be expired, so the keyboard observers cannot be
// holding a strong reference to the screen.
TEST(ScreenBase, ObserversDoNotKeepTheScreenAlive) {
  std::weak_ptr<CountingScreen> weak;
  {
    Host host;
    weak = host.screen;
    host.screen->dismiss(false);
  }
  EXPECT_TRUE(weak.expired());
  // A keyboard notification after the screen is gone reaches nobody.
  platform::NotificationCenter::defaultCenter().post(ui::keyboardWillShowNotification,
                                                     {{ui::keyboardFrameEndUserInfoKey, ui::makeRect(0, 500, 390, 344)}});
}

// Checks the title and button showAlert uses by default, the dark-mode colours, and what the
// static alert builders produce.
TEST(ScreenBase, AlertsInTheHouseStyle) {
  Host host;
  host.screen->showAlert("message");
  auto shown = std::dynamic_pointer_cast<ui::AlertController>(host.window->topViewController());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, Strings::ERROR);
  ASSERT_EQ(shown->actions().size(), 1u);
  EXPECT_EQ(shown->actions()[0].title, Strings::OK);
  // In light mode the content view gets no background colour.
  EXPECT_FALSE(shown->contentView()->backgroundColor);
  host.window->tapAlertAction(Strings::OK);

  // In dark mode the content turns black and the tint turns white.
  host.window->userInterfaceStyle = ui::UserInterfaceStyle::dark;
  host.screen->showAlert("title", "dark");
  shown = std::dynamic_pointer_cast<ui::AlertController>(host.window->topViewController());
  EXPECT_EQ(shown->title, "title");
  EXPECT_EQ(shown->contentView()->backgroundColor, ui::Color::black());
  EXPECT_EQ(shown->view()->tintColor, ui::Color::white());
  host.window->tapAlertAction(Strings::OK);

  // Without a button title the button says "باشه".
  auto plain = VelmoraBaseViewController::alert(std::string("t"), std::string("m"));
  ASSERT_EQ(plain->actions().size(), 1u);
  EXPECT_EQ(plain->actions()[0].title, "باشه");

  int completions = 0;
  // Building an alert does not show it; its completion runs once when its button is tapped, and no
  // close is reported for the screen underneath.
  auto built = VelmoraBaseViewController::alert(Strings::OK, std::string("t"), std::string("m"), [&] { ++completions; });
  EXPECT_FALSE(host.window->contains(*built));
  EXPECT_EQ(built->attributedTitle->font, ui::Font::system(17));
  EXPECT_EQ(built->attributedMessage->font, ui::Font::system(12));
  EXPECT_EQ(built->attributedTitle->color, ui::Color::black());
  host.screen->present(built);
  host.window->tapAlertAction(Strings::OK);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(host.screen->closes, 0);
}

// The screen allows only portrait, refuses to autorotate, and puts the device back to portrait.
TEST(ScreenBase, PortraitOnly) {
  Host host;
  EXPECT_EQ(host.screen->supportedInterfaceOrientations(), ui::portraitMask);
  // Set to landscape first, so the expectation below shows that asking shouldAutorotate puts the
  // device back to portrait.
  ui::Device::current().setOrientation(ui::DeviceOrientation::landscapeRight);
  EXPECT_FALSE(host.screen->shouldAutorotate());
  EXPECT_EQ(ui::Device::current().orientation(), ui::DeviceOrientation::portrait);
  EXPECT_TRUE(ui::View::areAnimationsEnabled());
  // Turning the device while the screen is on top leaves the interface upright and puts the device
  // back to portrait; without the screen the same turn turns the interface.
  ui::Device::current().rotate(ui::DeviceOrientation::landscapeLeft);
  EXPECT_EQ(host.window->interfaceOrientation, ui::DeviceOrientation::portrait);
  EXPECT_EQ(ui::Device::current().orientation(), ui::DeviceOrientation::portrait);
  // After the dismiss, the same turn does reach the window's interface orientation.
  host.screen->dismiss(false);
  ui::Device::current().rotate(ui::DeviceOrientation::landscapeLeft);
  EXPECT_EQ(host.window->interfaceOrientation, ui::DeviceOrientation::landscapeLeft);
  // Appearing puts the device back upright, whatever it was.
  auto next = std::make_shared<CountingScreen>();
  host.window->rootViewController()->present(next, true);
  EXPECT_EQ(ui::Device::current().orientation(), ui::DeviceOrientation::portrait);
  // Sets the window back to portrait so that later tests start upright.
  host.window->interfaceOrientation = ui::DeviceOrientation::portrait;
}

TEST(UIHelpers, LayerProperties) {
  CustomUIView view;
  view.setCornerRadiusV(8);
  EXPECT_TRUE(view.layer().masksToBounds);
  // A radius of 0 turns masksToBounds off again.
  view.setCornerRadiusV(0);
  EXPECT_FALSE(view.layer().masksToBounds);
  // Setting the top radius masks only the two top corners.
  view.setCournerRadiusTop(12);
  EXPECT_EQ(view.cournerRadiusTop(), 12);
  EXPECT_EQ(view.layer().maskedCorners, ui::Layer::topLeft | ui::Layer::topRight);
  CustomButton button;
  button.setBorderColorV(ui::Color::white());
  EXPECT_EQ(button.borderColorV(), ui::Color::white());
  // Clearing the border colour leaves the layer with no border colour.
  button.setBorderColorV(std::nullopt);
  EXPECT_FALSE(button.layer().borderColor);
  ui::LayoutConstraint constraint;
  constraint.constant = 20;
  // For a constant of 20 and a count of 3, the height must come out as 230.
  EXPECT_EQ(calulateMasterViewHeight(constraint, 3), 230);
}

// toCell returns a cell only when the identifier is registered and its cell can be cast to the
// asked type; otherwise it returns nothing.
TEST(UIHelpers, CellsOnlyOfTheRegisteredKind) {
  class Special : public ui::TableViewCell {};
  ui::TableView table;
  table.registerCell("plain", [] { return std::make_shared<ui::TableViewCell>(); });
  table.registerCell("special", [] { return std::make_shared<Special>(); });
  EXPECT_TRUE(toCell<Special>(table, "special"));
  EXPECT_FALSE(toCell<Special>(table, "plain"));
  EXPECT_FALSE(toCell<ui::TableViewCell>(table, "unknown"));
}

TEST(UIHelpers, TheAppIconComesFromTheInfoDictionaryChain) {
  auto& bundle = platform::Bundle::main();
  const auto saved = bundle.resourcesDirectory();
  // The main bundle looks for resources in the library's resources directory for this test, and
  // the saved directory is put back at the end.
  bundle.setResourcesDirectory(platform::Bundle::library().resourcesDirectory());
  // An icon is found only when CFBundleIconFiles is a non-empty array; an empty array, a plain
  // string, a missing key or an empty dictionary all give none.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {{{"CFBundleIcons", {{"CFBundlePrimaryIcon", {{"CFBundleIconFiles", {"small", "bank_melli"}}}}}}}, true},
      {{{"CFBundleIcons", {{"CFBundlePrimaryIcon", {{"CFBundleIconFiles", nlohmann::json::array()}}}}}}, false},
      {{{"CFBundleIcons", {{"CFBundlePrimaryIcon", {{"CFBundleIconFiles", "bank_melli"}}}}}}, false},
      {{{"CFBundleIcons", {{"Other", 1}}}}, false},
      {nlohmann::json::object(), false},
  };
  for (const auto& [info, found] : cases) {
    bundle.setInfoDictionary(info);
    EXPECT_EQ(icon(bundle).has_value(), found) << info.dump();
  }
  // Resets the info dictionary and directory so the main bundle is left as it was for other tests.
  bundle.setInfoDictionary(nlohmann::json::object());
  bundle.setResourcesDirectory(saved);
}

TEST(UIHelpers, TheDoneBarResignsTheField) {
  Host host;
  auto field = ui::makeView<ui::TextField>("f", {});
  host.screen->view()->addSubview(field);
  // Sets the field's input accessory to a 50-point toolbar with a flexible space and a done-style
  // button.
  addDoneButtonOnKeyboard(field);
  auto bar = std::dynamic_pointer_cast<ui::Toolbar>(field->inputAccessoryView);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->frame.height(), 50);
  ASSERT_EQ(bar->items.size(), 2u);
  EXPECT_EQ(bar->items[0].kind, ui::BarButtonItem::Kind::flexibleSpace);
  EXPECT_EQ(bar->items[1].style, ui::BarButtonItem::Style::done);
  // Typing gives the field first responder status, so the tap below can show that the button takes
  // it away and hides the keyboard.
  host.window->type("f", "x");
  EXPECT_TRUE(field->isFirstResponder());
  host.window->tapAccessory("f", doneTitle);
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_FALSE(host.window->isKeyboardVisible());
}

TEST(UIHelpers, TheDoneAccessoryFlagAddsTheBarAndKeepsWhatWasWritten) {
  Host host;
  auto field = ui::makeView<ui::TextField>("f", {});
  host.screen->view()->addSubview(field);
  EXPECT_FALSE(field->doneAccessory);
  // Passing false to a field that never had the bar adds nothing and reads back false.
  setDoneAccessory(field, false);  // false adds nothing
  EXPECT_FALSE(field->inputAccessoryView);
  EXPECT_FALSE(field->doneAccessory);
  setDoneAccessory(field, true);
  EXPECT_TRUE(field->doneAccessory);
  ASSERT_TRUE(std::dynamic_pointer_cast<ui::Toolbar>(field->inputAccessoryView));
  host.window->type("f", "x");
  host.window->tapAccessory("f", "تایید");
  EXPECT_FALSE(field->isFirstResponder());
  // Writing false afterwards leaves the bar where it is and reads back as written.
  const auto bar = field->inputAccessoryView;
  // Writing false later leaves the same toolbar attached but still reads back false.
  setDoneAccessory(field, false);
  EXPECT_FALSE(field->doneAccessory);
  EXPECT_EQ(field->inputAccessoryView, bar);
}

class ImageLoading : public SandboxTest {};

// Only an http URL with a body at or under maximumRemoteImageBytes ends up in the view; a missing,
// empty, malformed or file URL or an oversized body leaves it empty.
TEST_F(ImageLoading, OnlyWebImagesWithinTheCapAreShown) {
  const std::string big = "/sandbox/huge.png";
  sandbox().route("GET", big, [](const sandbox::Request&, sandbox::Response& response) {
    std::string body = "\x89PNG\r\n\x1a\n";
    // Pads the body to one byte over the cap, so it is the smallest size that must be refused.
    body.resize(maximumRemoteImageBytes + 1, 'x');
    response.status = 200;
    response.body = body;
  });
  const auto base = sandbox().baseUrl();
  struct Case {
    std::optional<std::string> url;
    bool shown;
  };
  const std::vector<Case> cases = {{std::nullopt, false},
                                   {"", false},
                                   {"not a url", false},
                                   {"file:///etc/hostname", false},
                                   {base + big, false},
                                   {base + "/sandbox/static/merchant.png", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    auto view = std::make_shared<ui::ImageView>(ui::makeRect(0, 0, 40, 40));
    load(view, c.url, true);
    // A refused address never fetches; the oversized body gets time to arrive in full.
    const auto wait = c.shown ? 10000 : (c.url && c.url->ends_with(big) ? 2000 : 100);
    runMainLoopUntil([&] { return view->image.has_value(); }, std::chrono::milliseconds(wait));
    EXPECT_EQ(view->image.has_value(), c.shown);
    if (c.shown) {
      // The loaded image rounds its view: 20 is half of the 40-point side.
      EXPECT_EQ(view->layer().cornerRadius, 20);
      EXPECT_TRUE(view->layer().masksToBounds);
    }
  }
  // A view gone before its image arrives is simply not updated.
  auto gone = std::make_shared<ui::ImageView>();
  // Starts a load and then drops the only reference, so the reply has no view to update.
  load(gone, base + "/sandbox/static/merchant.png");
  gone.reset();
  // Runs the main loop for 200 ms so the pending reply is handled after the view is gone.
  platform::MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace velmora::testing
