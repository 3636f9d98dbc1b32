// The product and coupon screens of a SKU purchase, used as a buyer uses them, against the sandbox
// gateway; the authority they hand over is paid on the card screen.
#include "support/card_screen_support.hpp"
#include "product_buyer.hpp"

#include <velmora/payloads/codec.hpp>
#include <velmora/payloads/strings.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/storyboard.hpp>

#include <gmock/gmock.h>

#include <filesystem>
#include <unistd.h>

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Events = std::vector<std::string>;
using Status = RequiredFieldPlaceHolderEnum;

// Matching is on method and exact path, so this path keeps coupon inquiries apart from the
// product's own GET and POST.
const std::string kCoupon = "/pg/v4/checkout/CouponInquiry.json";
// One path serves both the product load (GET) and the authority request (POST), so callers of
// requestsFor pick between them by method; "course101" gives "/api/v4/velmoraLink/course101.json".
std::string productPath(const std::string& sku) { return "/api/v4/velmoraLink/" + sku + ".json"; }
// The header's amount: grouped in the current locale, then the unit with a space each side.
std::string rials(const std::string& grouped) { return grouped + " ریال "; }

// Builds on the card-screen fixture. It adds a buyer that drives the window, the product screen
// that buyer last opened, and a per-process folder for the host's icon.
class ProductScreen : public CardScreenTest {
protected:
  // The base SetUp runs first, so the window the buyer is built on exists. The icon goes into
  // hostFolder before any screen opens, because the header test expects the host's icon to be
  // shown.
  void SetUp() override {
    CardScreenTest::SetUp();
    demo::provideAppIcon(hostFolder);
    buyer = std::make_unique<demo::ProductBuyer>(window);
    // Caps each wait the buyer makes; the longest scripted delay in these tests is three seconds.
    buyer->timeout = std::chrono::seconds(15);
  }
  // The test's references to the screen and buyer go before the base teardown. Then the main
  // bundle's resources directory is cleared and the host folder removed. The error_code overload
  // keeps a folder that is already gone from throwing.
  void TearDown() override {
    product.reset();
    buyer.reset();
    CardScreenTest::TearDown();
    platform::Bundle::main().setResourcesDirectory({});
    std::error_code ignored;
    std::filesystem::remove_all(hostFolder, ignored);
  }

  // The host's part, then waits for the form.
  std::shared_ptr<ProductViewController> openLoadedProduct(const std::string& sku) {
    // Kept in the member so amountShown, oldPrice and later checks read the same screen; on a
    // failed wait the message carries the alert's text, or "(no alert)" when none shows.
    product = buyer->open(sku, delegate);
    EXPECT_TRUE(buyer->waitForForm()) << buyer->alertMessage().value_or("(no alert)");
    return product;
  }
  // A new window and buyer, for a table of cases that each start from a fresh screen.
  void freshWindow() {
    // Order matters: the product screen and buyer are dropped before the window that holds them is
    // replaced. Losing that window is what ACouponScreenClosedBeforeItsAnswer counts as the buyer
    // leaving.
    product.reset();
    buyer.reset();
    window = ui::Window::create(nullptr);
    buyer = std::make_unique<demo::ProductBuyer>(window);
    buyer->timeout = std::chrono::seconds(15);
    // Runs again against the new window, so the card screen's payer works on the same window as
    // the new buyer.
    seatPayer();
  }
  // Opens the coupon sheet, submits `code` and closes the sheet before its answer comes. The
  // sheet, or none when it did not open.
  std::shared_ptr<CouponViewController> submitCouponAndCloseSheet(const std::string& code) {
    // The caller gets the sheet back so it can keep it alive and watch its indicator after it has
    // left the window.
    window->tap("btnCoupon");
    auto sheet = std::dynamic_pointer_cast<CouponViewController>(window->topViewController());
    if (!sheet) return nullptr;
    window->type("textField", code);
    window->tap("btnSubmitOutlet");
    // Closed right after submitting, so an answer scripted with a delay arrives when no sheet is
    // on screen.
    window->dismissInteractively();
    return sheet;
  }
  std::vector<sandbox::Exchange> requestsFor(const std::string& method, const std::string& path) {
    std::vector<sandbox::Exchange> out;
    for (auto& e : sandbox().requests()) {
      // Exchanges are appended in the order the sandbox lists them, so sent[0] is the earlier
      // request.
      if (e.method == method && e.path == path) out.push_back(std::move(e));
    }
    return out;
  }
  // A product the sandbox serves from a script under the SKU "form1", with the four inputs as
  // given; its authority request is answered with a fixed authority.
  void scriptProduct(Status name, Status email, Status mobile, Status description) {
    ProductInfo info;
    info.price = 100'000;
    info.description = "scripted product";
    info.merchant = {"Scripted shop", "", "shop"};
    info.required_fields.name = {name, "نام"};
    info.required_fields.email = {email, "ایمیل"};
    info.required_fields.mobile = {mobile, "موبایل"};
    info.required_fields.description = {description, "توضیحات"};
    info.request.is_coupon_active = true;
    // The GET answer is the product encoded with the same codec the library decodes with, so
    // status or decode errors come only from the loading tests below.
    sandbox().script("GET", productPath("form1"), {.status = 200, .body = payloads::encode(ProductInfoData{info}).dump()});
    // The authority is fixed, so a passing form case only has to check that one POST went out.
    sandbox().script("POST", productPath("form1"), {.status = 200, .body = R"({"data":{"authority":"A0000000000000000000000000000000form1"}})"});
  }
  // Compared against rials(), which adds the unit to the grouped number; the grouping follows the
  // current locale (see the last test).
  std::string amountShown() { return product->paymentHeaderUIView->labelAmount->text(); }
  std::shared_ptr<ui::Label> oldPrice() { return product->paymentHeaderUIView->labelDiscountAmount; }

  std::unique_ptr<demo::ProductBuyer> buyer;
  std::shared_ptr<ProductViewController> product;
  // The process id in the name keeps concurrent runs of the test binary out of each other's
  // folders.
  const std::filesystem::path hostFolder =
      std::filesystem::temp_directory_path() / ("velmora-product-screen-" + std::to_string(::getpid()));
};

// ---- whole checkouts

TEST_F(ProductScreen, ASkuCheckoutHandsTheAuthorityToTheCardScreenWithAndWithoutACoupon) {
  struct Case {
    // Absent means no coupon is applied; amount is what the POST body and the receipt must carry,
    // and shown is its grouped form in the header.
    std::optional<std::string> coupon;
    std::int64_t amount;
    std::string shown;
  };
  // 250,000 is course101's price; OFF50 takes 50,000 off it, leaving 200,000, which is both shown
  // and sent.
  for (const auto& c : {Case{std::nullopt, 250'000, "250,000"}, Case{std::string("OFF50"), 200'000, "200,000"}}) {
    SCOPED_TRACE(c.coupon.value_or("no coupon"));
    // Every case gets a fresh window, delegate and sandbox record, so counts of requests and
    // events cover this case only.
    freshWindow();
    delegate = std::make_shared<RecordingDelegate>();
    sandbox().reset();
    openLoadedProduct("course101");
    buyer->fillForm({"سارا احمدی", "sara@example.com", "09121234567", "خرید دوره برنامه نویسی"});
    if (c.coupon) {
      ASSERT_EQ(buyer->applyCoupon(*c.coupon), "");
    }
    EXPECT_EQ(amountShown(), rials(c.shown));
    // Holds the authority when the POST succeeded; it is empty when the form or the gateway
    // stopped it.
    const auto authority = buyer->continueToPayment();
    ASSERT_TRUE(authority) << buyer->alertMessage().value_or("(no alert)");
    // Handed over: the screen is gone and the host's delegate heard nothing of it.
    EXPECT_FALSE(window->contains(*product));
    // The buyer records each authority handed over; exactly this one means the screen handed over
    // once.
    EXPECT_EQ(buyer->handedOver(), std::vector<std::string>{*authority});
    EXPECT_TRUE(delegate->events.empty());

    const auto sent = requestsFor("POST", productPath("course101"));
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.at("amount"), c.amount);
    EXPECT_EQ(body.at("coupon"), c.coupon.value_or(""));
    EXPECT_EQ(body.at("name"), "سارا احمدی");
    EXPECT_EQ(body.at("email"), "sara@example.com");
    EXPECT_EQ(body.at("description"), "خرید دوره برنامه نویسی");
    // The mobile typed into the form is not part of the authority request: the body never carries
    // a mobile key, even when one was entered.
    EXPECT_FALSE(body.contains("mobile"));

    // An empty string means the card screen raised no alert. The receipt's amount then proves that
    // the discounted amount chosen on the product screen carried through the authority.
    ASSERT_EQ(payer->pay(*authority, delegate, card("approved")), "");
    EXPECT_EQ(delegate->events, Events{"didReceive"});
    ASSERT_TRUE(delegate->receipt);
    EXPECT_EQ(delegate->receipt->at("amount"), c.amount);
  }
}

TEST_F(ProductScreen, TheHeaderCaptionsAndPlaceholdersShowTheLoadedProduct) {
  const auto& course = seed().product("course101");
  openLoadedProduct("course101");
  const auto& header = *product->paymentHeaderUIView;
  EXPECT_EQ(header.labelID->text(), "course101");
  // Shown grouped with the unit, before any coupon; the discount label stays hidden until a coupon
  // is applied.
  EXPECT_EQ(header.labelAmount->text(), rials("250,000"));
  EXPECT_EQ(header.labelProductName->text(), seed().merchant.name);
  EXPECT_EQ(header.labelProductDesc->text(), course.info.description.value_or(""));
  EXPECT_TRUE(header.labelDiscountAmount->hidden);
  // The host's own icon, shown round.
  ASSERT_TRUE(header.imgBig->image);
  // Two pixels wide is the icon provided in SetUp, not an image from the network.
  EXPECT_EQ(header.imgBig->image->pixelWidth(), 2u);
  // A corner radius of half the width, with clipping, draws the square image as a circle.
  EXPECT_EQ(header.imgBig->layer().cornerRadius, header.imgBig->frame.width() / 2);
  EXPECT_TRUE(header.imgBig->layer().masksToBounds);
  // The loading cover is removed from the tree once the product has loaded.
  EXPECT_EQ(window->findView("bigLoadingView"), nullptr);
  // The merchant's avatar comes without a scheme and is fetched over https, then shown round.
  ASSERT_TRUE(drainUntil([&] { return header.imgSmall->image.has_value(); }));
  // rfind at position 0 is a prefix test: the fetched image's description starts with the https
  // scheme.
  EXPECT_EQ(header.imgSmall->image->description().rfind("https://", 0), 0u);
  EXPECT_TRUE(header.imgSmall->layer().masksToBounds);

  const auto& r = course.info.required_fields;
  EXPECT_EQ(product->lablePlaceholderName->text(), r.name.placeholder);
  // The field's placeholder is the product's text with a suffix appended, with no space between;
  // required and optional fields get different suffixes, while the label above keeps the bare
  // text.
  EXPECT_EQ(product->textFieldName->placeholder, r.name.placeholder + "(اجباری)");
  EXPECT_EQ(product->textFieldEmail->placeholder, r.email.placeholder + "(اجباری)");
  EXPECT_EQ(product->textFieldMobile->placeholder, r.mobile.placeholder + "(اختیاری)");
  EXPECT_EQ(product->textfieldDescription->placeholder, r.description.placeholder + "(اختیاری)");
  EXPECT_NE(window->findView("coupounLayout"), nullptr);
  // Coupons are active for course101, so the row is present and visible.
  EXPECT_FALSE(window->findView("coupounLayout")->hidden);
  const auto drawn = ui::render(*window);
  EXPECT_THAT(drawn, HasSubstr("labelAmount Label: 250,000 ریال"));
  EXPECT_THAT(drawn, HasSubstr("btnCoupon Button: کد تخفیف دارید؟"));
}

TEST_F(ProductScreen, AProductThatAsksForNothingShowsNoFormAndSendsFourEmptyStrings) {
  openLoadedProduct("donate303");
  for (const auto* id : {"placeHolderContainer", "labelTitlePlaceHolder", "stackViewName", "textFieldName",
                         "textfieldDescription"}) {
    EXPECT_EQ(window->findView(id), nullptr) << id;
  }
  // With no inputs the form area is gone and the top margin is 400; ebook202 below shows a form
  // and checks that the margin is not 400.
  EXPECT_EQ(product->marginTopConstraint->constant, 400);
  ASSERT_TRUE(buyer->continueToPayment());
  const auto sent = requestsFor("POST", productPath("donate303"));
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  // Even with no form, all four keys are sent, as empty strings, and the coupon key is empty too.
  for (const auto* key : {"name", "email", "description", "coupon"}) EXPECT_EQ(body.at(key), "") << key;
  // 50,000 is donate303's own price, unchanged.
  EXPECT_EQ(body.at("amount"), 50'000);
}

TEST_F(ProductScreen, OnlyTheShownInputsAreOnScreenAndAHiddenOneIsSentEmpty) {
  openLoadedProduct("ebook202");  // name optional, e-mail required, mobile and description hidden
  EXPECT_NE(window->findView("textFieldName"), nullptr);
  EXPECT_NE(window->findView("textFieldEmail"), nullptr);
  // Hidden inputs are taken out of the view tree, not just made invisible, so findView finds
  // nothing.
  EXPECT_EQ(window->findView("stackViewMobile"), nullptr);
  EXPECT_EQ(window->findView("stackViewDescription"), nullptr);
  EXPECT_NE(window->findView("labelTitlePlaceHolder"), nullptr);
  EXPECT_NE(product->marginTopConstraint->constant, 400);
  // Text left in a hidden field (a person cannot reach it) is neither checked nor sent.
  product->textFieldMobile->setText("123");
  product->textfieldDescription->setText("x");
  // Name is optional for this product, so leaving it empty still passes.
  buyer->fillForm({"", "reza@example.com", "", ""});
  ASSERT_TRUE(buyer->continueToPayment()) << buyer->alertMessage().value_or("");
  const auto body = nlohmann::json::parse(requestsFor("POST", productPath("ebook202")).at(0).body);
  EXPECT_EQ(body.at("description"), "");
  EXPECT_EQ(body.at("name"), "");
  EXPECT_EQ(body.at("email"), "reza@example.com");
}

// ---- the form's messages

TEST_F(ProductScreen, EveryFormMessageInItsOrderAndNothingSentUntilTheFormIsRight) {
  // Short names keep each row of the table on one line: required, optional, hidden.
  const auto R = Status::required, O = Status::optional, H = Status::hidden;
  struct Case {
    std::string what;
    Status name, email, mobile, description;
    demo::BuyerInput input;
    // An empty message means the form must pass and exactly one authority request goes out.
    std::string message;  // "" when the form passes
  };
  // Checks run name, e-mail, mobile, description and stop at the first failure. A name needs 4
  // letters: 4 passes, 3 fails. Optional only skips the empty check: "ab" still fails. A mobile of
  // 10 digits fails and 11 pass. A description needs 11 characters; the 10-character one holds
  // Persian digits of two bytes each, so characters are counted, not bytes.
  const std::vector<Case> cases{
      {"name required, empty", R, H, H, H, {}, Strings::PLEASE_ENTER_NAME},
      {"name required, 4 Persian letters", R, H, H, H, {"علیر", "", "", ""}, ""},
      {"name required, 3 Persian letters", R, H, H, H, {"علی", "", "", ""}, Strings::PLEASE_ENTER_LONGER_NAME},
      {"name optional, empty", O, H, H, H, {}, ""},
      {"name optional, 2 letters", O, H, H, H, {"ab", "", "", ""}, Strings::PLEASE_ENTER_LONGER_NAME},
      {"e-mail required and empty, mobile wrong", H, R, R, H, {"", "", "0912", ""}, Strings::PLEASE_ENTER_EMAIL},
      {"e-mail required, wrong", H, R, H, H, {"", "sara.example.com", "", ""}, Strings::PLEASE_ENTER_CORRECT_EMAIL},
      {"e-mail optional, wrong", H, O, H, H, {"", "sara@", "", ""}, Strings::PLEASE_ENTER_CORRECT_EMAIL},
      {"mobile required, empty", H, H, R, H, {}, Strings::PLEASE_ENTER_MOBILE},
      {"mobile required, right", H, H, R, H, {"", "", "09121234567", ""}, ""},
      {"mobile optional, 10 digits from 09", H, H, O, H, {"", "", "0912123456", ""}, Strings::PLEASE_ENTER_CORRECT_MOBILE},
      {"description required, empty", H, H, H, R, {}, Strings::PLEASE_ENTER_DESCRIPTION},
      {"description required, 10 characters", H, H, H, R, {"", "", "", "۱۲۳۴۵ ۶۷۸۹"}, Strings::PLEASE_ENTER_LOBGER_DESCRIPTION},
      {"description required, 11 characters", H, H, H, R, {"", "", "", "۱۲۳۴۵ ۶۷۸۹۰"}, ""},
      {"description optional, 10 characters", H, H, H, O, {"", "", "", "abcdefghij"}, Strings::PLEASE_ENTER_LOBGER_DESCRIPTION},
      {"first failure only: name before e-mail", R, R, H, H, {"ab", "bad", "", ""}, Strings::PLEASE_ENTER_LONGER_NAME},
  };
  // Scripts are cleared before each case so that only this case's field statuses answer for
  // "form1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshWindow();
    sandbox().reset();
    sandbox().clearScripts();
    scriptProduct(c.name, c.email, c.mobile, c.description);
    openLoadedProduct("form1");
    buyer->fillForm(c.input);
    const auto authority = buyer->continueToPayment();
    if (c.message.empty()) {
      EXPECT_TRUE(authority) << buyer->alertMessage().value_or("");
      EXPECT_EQ(requestsFor("POST", productPath("form1")).size(), 1u);
      continue;
    }
    // A refused form raises an error alert with the first failing check's message, and no POST is
    // sent.
    EXPECT_FALSE(authority);
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(window->topViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, Strings::ERROR);
    EXPECT_EQ(alert->message, c.message);
    EXPECT_TRUE(requestsFor("POST", productPath("form1")).empty());
    // The form is as it was: the button is back and the entries are kept.
    buyer->confirmAlert();
    EXPECT_EQ(window->topViewController(), product);
    EXPECT_FALSE(product->btnContinueOutlet->hidden);
    EXPECT_TRUE(product->indicator->hidden);
  }
}

// ---- coupons

TEST_F(ProductScreen, AnAppliedCouponLowersThePriceStrikesTheOldOneAndHidesTheRow) {
  openLoadedProduct("course101");
  ASSERT_EQ(buyer->applyCoupon("OFF50"), "");
  EXPECT_EQ(window->topViewController(), product);
  EXPECT_EQ(amountShown(), rials("200,000"));
  ASSERT_FALSE(oldPrice()->hidden);
  ASSERT_TRUE(oldPrice()->attributedText());
  EXPECT_TRUE(oldPrice()->attributedText()->strikethrough);
  EXPECT_EQ(oldPrice()->text(), rials("250,000"));
  // discount() reports the pre-discount price of 250,000, not the 50,000 taken off.
  EXPECT_EQ(product->paymentHeaderUIView->discount(), 250'000);
  EXPECT_EQ(product->appliedCoupon(), "OFF50");
  // The row is hidden once a coupon applies, so a second coupon cannot be entered; the window
  // refuses taps on hidden views with UserActionError.
  EXPECT_TRUE(product->coupounLayout->hidden);
  EXPECT_THROW(window->tap("btnCoupon"), ui::UserActionError);
  // The renderer writes struck-through text between "~~" markers.
  EXPECT_THAT(ui::render(*window), HasSubstr("labelDiscountAmount Label: ~~250,000 ریال ~~"));
  const auto asked = requestsFor("POST", kCoupon);
  ASSERT_EQ(asked.size(), 1u);
  // The inquiry carries exactly the product id and the code, and nothing of the form.
  EXPECT_EQ(nlohmann::json::parse(asked[0].body), (nlohmann::json{{"product_id", "course101"}, {"code", "OFF50"}}));
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(ProductScreen, AnUnknownCouponIsRefusedOnTheCouponScreenAndChangesNothing) {
  openLoadedProduct("course101");
  // The lowercase spelling of an accepted code is refused by the sandbox.
  EXPECT_EQ(buyer->applyCoupon("off50"), Strings::INVALID_COUPON);
  // Index 2 is the coupon sheet, above the root and the product screen; the refusal alert sits
  // over the sheet.
  auto coupon = std::dynamic_pointer_cast<CouponViewController>(window->screens().at(2));
  ASSERT_TRUE(coupon);
  buyer->confirmAlert();
  // The refusal leaves the sheet open with the code kept, so the buyer can edit it and resend.
  EXPECT_EQ(window->topViewController(), coupon);
  EXPECT_EQ(coupon->textField->text(), "off50");
  EXPECT_FALSE(coupon->btnSubmitOutlet->hidden);
  EXPECT_TRUE(coupon->indicator->hidden);
  // The buyer gives up on the coupon: the sheet goes, the product screen is as it was.
  window->dismissInteractively();
  EXPECT_EQ(window->topViewController(), product);
  EXPECT_EQ(amountShown(), rials("250,000"));
  EXPECT_TRUE(oldPrice()->hidden);
  EXPECT_FALSE(product->coupounLayout->hidden);
  EXPECT_FALSE(product->appliedCoupon());
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(ProductScreen, AnOutOfRangeDiscountIsRefusedAndTheFullPriceIsKept) {
  for (const std::string code : {"TOOMUCH", "NEGATIVE"}) {
    SCOPED_TRACE(code);
    freshWindow();
    sandbox().reset();
    openLoadedProduct("course101");
    // The gateway accepted the code; the product screen refuses its discount, once the sheet is gone.
    EXPECT_EQ(buyer->applyCoupon(code), Strings::INVALID_COUPON);
    // Three screens: root, product screen and the alert on it; the sheet is no longer among them.
    EXPECT_EQ(window->screens().size(), 3u);  // root, product screen, its alert
    buyer->confirmAlert();
    EXPECT_EQ(window->topViewController(), product);
    EXPECT_EQ(amountShown(), rials("250,000"));
    EXPECT_TRUE(oldPrice()->hidden);
    EXPECT_FALSE(product->coupounLayout->hidden);
    EXPECT_FALSE(product->appliedCoupon());
    buyer->fillForm({"سارا احمدی", "sara@example.com", "", ""});
    // The refused discount leaves no trace: the authority is asked for at full price and with an
    // empty coupon.
    ASSERT_TRUE(buyer->continueToPayment()) << buyer->alertMessage().value_or("");
    const auto body = nlohmann::json::parse(requestsFor("POST", productPath("course101")).at(0).body);
    EXPECT_EQ(body.at("amount"), 250'000);
    EXPECT_EQ(body.at("coupon"), "");
  }
}

TEST_F(ProductScreen, ADiscountOfTheWholePriceIsApplied) {
  // A discount equal to the whole 250,000 price is within range, unlike the refused codes above.
  sandbox().script("POST", kCoupon, {.body = R"({"meta":{"discount_amount":250000,"message":"ok"}})"});
  openLoadedProduct("course101");
  ASSERT_EQ(buyer->applyCoupon("FREE"), "");
  EXPECT_EQ(amountShown(), rials("0"));
  EXPECT_EQ(oldPrice()->text(), rials("250,000"));
  // The product's price itself becomes 250,000 − 250,000 = 0, not only the text in the header.
  EXPECT_EQ(product->product()->price, 0);
  EXPECT_EQ(product->appliedCoupon(), "FREE");
}

TEST_F(ProductScreen, ACouponScreenClosedBeforeItsAnswer) {
  openLoadedProduct("course101");
  // Accepted late: the product screen still takes the coupon, and the sheet's going is no close.
  sandbox().script("POST", kCoupon, {.body = R"({"meta":{"discount_amount":50000,"message":"ok"}})",
                                     .delay = std::chrono::milliseconds(300)});
  // With a 300 ms delay, the answer arrives after the sheet has been closed.
  auto sheet = submitCouponAndCloseSheet("OFF50");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(window->topViewController(), product);
  // The product screen still takes an acceptance that arrives after its sheet has gone.
  ASSERT_TRUE(drainUntil([&] { return product->appliedCoupon().has_value(); }));
  EXPECT_EQ(amountShown(), rials("200,000"));
  EXPECT_TRUE(product->coupounLayout->hidden);
  EXPECT_TRUE(delegate->events.empty());

  // The host's window goes with the product screen on it: for the host, the buyer left.
  freshWindow();
  EXPECT_EQ(delegate->events, Events{"didClose"});
  EXPECT_EQ(delegate->outcomeKinds(), std::vector<std::string>{"cancelled"});

  // Refused late: there is no sheet left for the alert, and the product screen shows none.
  delegate = std::make_shared<RecordingDelegate>();
  openLoadedProduct("course101");
  sandbox().script("POST", kCoupon, {.status = 404, .body = "{}", .delay = std::chrono::milliseconds(300)});
  sheet = submitCouponAndCloseSheet("BOGUS");
  ASSERT_TRUE(sheet);
  // The sheet's indicator stopping marks the late 404 as handled; the drain that follows flushes
  // any work it queued.
  ASSERT_TRUE(drainUntil([&] { return sheet->indicator->hidden; }));
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(window->topViewController(), product);
  EXPECT_FALSE(product->appliedCoupon());
  EXPECT_FALSE(product->coupounLayout->hidden);
  // No alert was tried on the departed sheet, so nothing was refused for presentation.
  EXPECT_FALSE(console.contains("present refused"));
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(ProductScreen, TheCouponScreenSendsNothingForAnEmptyCodeAndLiftsByTheKeyboard) {
  openLoadedProduct("course101");
  window->tap("btnCoupon");
  auto coupon = std::dynamic_pointer_cast<CouponViewController>(window->topViewController());
  ASSERT_TRUE(coupon);
  // An empty code sends nothing: the indicator never starts and the submit button stays visible.
  window->tap("btnSubmitOutlet");
  EXPECT_EQ(window->topViewController(), coupon);
  EXPECT_TRUE(coupon->indicator->hidden);
  EXPECT_FALSE(coupon->btnSubmitOutlet->hidden);
  EXPECT_TRUE(requestsFor("POST", kCoupon).empty());
  // A code is sent as typed, spaces and all.
  window->type("textField", "  ");
  window->tap("btnSubmitOutlet");
  ASSERT_TRUE(drainUntil([&] { return buyer->alertMessage().has_value(); }));
  EXPECT_EQ(buyer->alertMessage(), Strings::INVALID_COUPON);
  ASSERT_EQ(requestsFor("POST", kCoupon).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requestsFor("POST", kCoupon)[0].body).at("code"), "  ");
  buyer->confirmAlert();
  // Its own height lifts the sheet; the product screen under it rises by its fixed padding.
  window->showKeyboard(300);
  // The sheet rises by the full keyboard height, here 300. The product screen under it rises by a
  // fixed 200 whatever the keyboard height; the cover test below checks 200 again with a 260
  // keyboard.
  EXPECT_EQ(coupon->view()->frame.origin.y, -300);
  EXPECT_EQ(product->view()->frame.origin.y, -200);
  window->hideKeyboard();
  EXPECT_EQ(coupon->view()->frame.origin.y, 0);
  EXPECT_EQ(product->view()->frame.origin.y, 0);
}

// Uses the bare sandbox fixture, with no card-screen setup: the sheet is built straight from the
// storyboard.
class CouponScreen : public SandboxTest {};

TEST_F(CouponScreen, AnAcceptedCodeClosesTheScreenEvenWithoutACompletion) {
  auto window = ui::Window::create(nullptr);
  auto coupon = std::dynamic_pointer_cast<CouponViewController>(
      ui::Storyboard("SdkStoryboard", platform::Bundle::library()).instantiateViewController("CouponViewController"));
  ASSERT_TRUE(coupon);
  // The view model and product id must be set before presenting, since the sheet's request depends
  // on them.
  coupon->viewModel = std::make_shared<PaymentViewModel>();
  coupon->productID = "course101";
  window->rootViewController()->present(coupon, true);
  window->type("textField", "OFF50");
  window->tap("btnSubmitOutlet");
  // While the request is pending the indicator animates and the submit button is hidden, so the
  // same code cannot be sent twice.
  EXPECT_TRUE(coupon->indicator->isAnimating());
  EXPECT_TRUE(coupon->btnSubmitOutlet->hidden);
  // Without any completion set, the accepted answer alone takes the sheet out of the window.
  ASSERT_TRUE(runMainLoopUntil([&] { return !window->contains(*coupon); }));
}

// ---- leaving, failing and submitting

TEST_F(ProductScreen, AProductThatCannotBeLoadedIsReportedOnceAfterTheBuyerReadsWhy) {
  struct Case {
    std::string what;
    sandbox::ScriptedAnswer answer;
    // Matched against both the exception's name and the failed outcome's error kind.
    std::string kind;  // of the GatewayError the host is told
  };
  const std::vector<Case> cases{
      {"an error status", {.status = 500, .body = R"({"errors":{"message":"down"}})"}, "status"},
      {"an undecodable body", {.status = 200, .body = "not a product"}, "decode"},
      {"no answer at all", {.closeWithoutAnswer = true}, "transport"},
  };
  for (const auto& c : cases) {
    // Each failure is tried twice: once the buyer confirms the alert, once the host dismisses the
    // product screen with the alert still on it.
    for (const bool hostTakesItAway : {false, true}) {
      SCOPED_TRACE(c.what + (hostTakesItAway ? ", the host dismisses the screen with its alert" : ", the buyer confirms"));
      freshWindow();
      delegate = std::make_shared<RecordingDelegate>();
      sandbox().reset();
      sandbox().clearScripts();
      sandbox().script("GET", productPath("course101"), c.answer);
      product = buyer->open("course101", delegate);
      EXPECT_FALSE(buyer->waitForForm());
      // All three failure kinds show the same generic message to the buyer; only the host learns
      // which kind it was.
      EXPECT_EQ(buyer->alertMessage(), Strings::ERROR_UNKNOWN);
      // The alert sits over the cover; nothing of the form can be used.
      EXPECT_NE(product->view()->findView("bigLoadingView"), nullptr);
      // Nothing is reported while the alert is up: the report waits until the buyer or the host
      // has taken it away.
      EXPECT_TRUE(delegate->events.empty());
      if (hostTakesItAway) {
        window->rootViewController()->presentedViewController()->dismiss(true);
      } else {
        buyer->confirmAlert();
      }
      EXPECT_FALSE(window->contains(*product));
      EXPECT_EQ(window->topViewController(), window->rootViewController());
      // The reports are queued, so pending work is drained before the single exception and the
      // single close are counted, in that order.
      platform::MainLoop::main().drainPending();
      EXPECT_EQ(delegate->events, (Events{"didException", "didClose"}));
      ASSERT_EQ(delegate->exceptions.size(), 1u);
      EXPECT_EQ(delegate->exceptions[0].name, c.kind);
      ASSERT_EQ(delegate->outcomes.size(), 1u);
      ASSERT_TRUE(delegate->outcomes[0].failed());
      EXPECT_EQ(toString(delegate->outcomes[0].failed()->error.kind), c.kind);
      // A product that never loaded never leads to an authority request.
      EXPECT_TRUE(requestsFor("POST", productPath("course101")).empty());
    }
  }
}

TEST_F(ProductScreen, ClosingBeforeContinuingGivesOneCloseAndAHandOverNone) {
  openLoadedProduct("course101");
  // Closing before continuing cancels the checkout: one close, a cancelled outcome, nothing handed
  // over.
  window->dismissInteractively();
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(delegate->events, Events{"didClose"});
  EXPECT_EQ(delegate->outcomeKinds(), std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(buyer->handedOver().empty());

  // Closed while the authority is being asked for: the answer starts no payment.
  freshWindow();
  delegate = std::make_shared<RecordingDelegate>();
  openLoadedProduct("ebook202");
  buyer->fillForm({"", "reza@example.com", "", ""});
  sandbox().script("POST", productPath("ebook202"),
                   {.body = R"({"data":{"authority":"A00000000000000000000000000000000777"}})", .delay = std::chrono::milliseconds(300)});
  window->tap("btnContinueOutlet");
  // Dismissed right after tapping continue, while the 300 ms authority answer is still on its way.
  window->dismissInteractively();
  // The indicator stops when the answer has been handled.
  ASSERT_TRUE(drainUntil([&] { return product->indicator->hidden; }));
  platform::MainLoop::main().drainPending();
  // The request had already gone out, yet its answer hands nothing over and adds no event beyond
  // the close.
  EXPECT_EQ(requestsFor("POST", productPath("ebook202")).size(), 1u);
  EXPECT_EQ(delegate->events, Events{"didClose"});
  EXPECT_TRUE(buyer->handedOver().empty());
}

TEST_F(ProductScreen, AnEmptyAuthorityShowsAnErrorAndARetrySendsTheSameRequest) {
  openLoadedProduct("course101");
  buyer->fillForm({"سارا احمدی", "sara@example.com", "", ""});
  ASSERT_EQ(buyer->applyCoupon("OFF50"), "");
  // An answer with an empty authority is treated as a failure, with the generic error shown.
  sandbox().script("POST", productPath("course101"), {.body = R"({"data":{"authority":""}})"});
  EXPECT_FALSE(buyer->continueToPayment());
  EXPECT_EQ(buyer->alertMessage(), Strings::ERROR_UNKNOWN);
  buyer->confirmAlert();
  EXPECT_EQ(window->topViewController(), product);
  EXPECT_FALSE(product->btnContinueOutlet->hidden);
  EXPECT_TRUE(product->indicator->hidden);

  // With the script cleared, the sandbox's default answer gives a real authority.
  sandbox().clearScripts();
  ASSERT_TRUE(buyer->continueToPayment()) << buyer->alertMessage().value_or("");
  const auto sent = requestsFor("POST", productPath("course101"));
  ASSERT_EQ(sent.size(), 2u);
  // The retry sends a body identical to the first, so the coupon and the discounted 200,000
  // survive the failure.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(sent[1].body));
  EXPECT_EQ(nlohmann::json::parse(sent[1].body).at("amount"), 200'000);
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(ProductScreen, ACouponThatArrivesWhileTheAuthorityIsRequestedIsNotApplied) {
  openLoadedProduct("ebook202");
  // The coupon answer, due after 300 ms, will arrive while the three-second authority request is
  // still pending.
  sandbox().script("POST", kCoupon, {.body = R"({"meta":{"discount_amount":9000,"message":"ok"}})",
                                     .delay = std::chrono::milliseconds(300)});
  auto sheet = submitCouponAndCloseSheet("EBOOK10");
  ASSERT_TRUE(sheet);
  // The buyer continues before the coupon's answer; the authority is asked for at the full price.
  sandbox().script("POST", productPath("ebook202"),
                   {.body = R"({"data":{"authority":"A00000000000000000000000000000000888"}})", .delay = std::chrono::seconds(3)});
  buyer->fillForm({"", "reza@example.com", "", ""});
  window->tap("btnContinueOutlet");
  // The sheet's indicator stopping means the late coupon answer has been handled.
  ASSERT_TRUE(drainUntil([&] { return sheet->indicator->hidden; }));
  EXPECT_FALSE(product->appliedCoupon());
  // The discount is not applied: 90,000 is ebook202's full price, and the console notes that the
  // late coupon was ignored.
  EXPECT_EQ(amountShown(), rials("90,000"));
  EXPECT_TRUE(console.contains(ProductScreenText::lateCouponIgnored));
  ASSERT_TRUE(drainUntil([&] { return !buyer->handedOver().empty(); }));
  const auto body = nlohmann::json::parse(requestsFor("POST", productPath("ebook202")).at(0).body);
  // The authority request already sent carries the full price and no coupon.
  EXPECT_EQ(body.at("amount"), 90'000);
  EXPECT_EQ(body.at("coupon"), "");
}

TEST_F(ProductScreen, TheCouponRowCannotBeUsedWhileTheAuthorityIsRequested) {
  openLoadedProduct("ebook202");
  buyer->fillForm({"", "reza@example.com", "", ""});
  sandbox().script("POST", productPath("ebook202"), {.status = 500, .body = "{}", .delay = std::chrono::milliseconds(300)});
  window->tap("btnContinueOutlet");
  // While the authority is requested, continue is hidden and the indicator runs, so the request
  // cannot be sent twice.
  EXPECT_TRUE(product->btnContinueOutlet->hidden);
  EXPECT_TRUE(product->indicator->isAnimating());
  // The coupon row refuses taps too, so the price cannot change under a pending request.
  EXPECT_THROW(window->tap("btnCoupon"), ui::UserActionError);
  ASSERT_TRUE(drainUntil([&] { return buyer->alertMessage().has_value(); }));
  buyer->confirmAlert();
  // Answered: the row is usable again.
  window->tap("btnCoupon");
  EXPECT_TRUE(std::dynamic_pointer_cast<CouponViewController>(window->topViewController()));
}

TEST_F(ProductScreen, TheLoadingCoverBlocksTheFormAndTheKeyboardLiftsItBy200) {
  sandbox().script("GET", productPath("course101"), {.status = 500, .body = "{}", .delay = std::chrono::milliseconds(300)});
  product = buyer->open("course101", delegate);
  // During the 300 ms load the cover blocks typing and both buttons; the load then fails with an
  // alert.
  EXPECT_THROW(window->type("textFieldName", "a"), ui::UserActionError);
  EXPECT_THROW(window->tap("btnCoupon"), ui::UserActionError);
  EXPECT_THROW(window->tap("btnContinueOutlet"), ui::UserActionError);
  ASSERT_TRUE(drainUntil([&] { return buyer->alertMessage().has_value(); }));
  buyer->confirmAlert();

  sandbox().clearScripts();
  freshWindow();
  openLoadedProduct("course101");
  window->showKeyboard(260);
  // The product screen rises by 200 for a 260 keyboard too, so the lift is fixed, not the
  // keyboard's height.
  EXPECT_EQ(product->view()->frame.origin.y, -200);
  window->hideKeyboard();
  EXPECT_EQ(product->view()->frame.origin.y, 0);
}

TEST_F(ProductScreen, WithoutAViewModelOrAnIdNothingIsRequestedAndTheCoverStays) {
  struct Case {
    std::string what;
    bool viewModel;
    std::optional<std::string> id;
  };
  // Each case drops one thing the screen needs to start loading: the view model or the product id.
  for (const auto& c : {Case{"no view model", false, "course101"}, Case{"no id", true, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    freshWindow();
    sandbox().reset();
    auto screen = std::dynamic_pointer_cast<ProductViewController>(
        ui::Storyboard("SdkStoryboard", platform::Bundle::library()).instantiateViewController("ProductViewController"));
    ASSERT_TRUE(screen);
    auto purchase = Purchase::newBuilder().asSku("course101").build();
    screen->mPurchase = std::dynamic_pointer_cast<SKUPurchase>(purchase->purchase);
    screen->mPurchase->id = c.id;
    if (c.viewModel) screen->viewModel = std::make_shared<PaymentViewModel>();
    screen->mDelegate = delegate;
    // Counts the notStarted lines, and the test compares the count before and after, so lines from
    // earlier cases do not matter.
    const auto said = [&] {
      const auto lines = console.lines();
      return std::count(lines.begin(), lines.end(), ProductScreenText::notStarted);
    };
    const auto before = said();
    window->rootViewController()->present(screen, true);
    platform::MainLoop::main().drainPending();
    // Nothing is requested, the cover stays, and exactly one notStarted line is written.
    EXPECT_TRUE(sandbox().requests().empty());
    EXPECT_NE(screen->view()->findView("bigLoadingView"), nullptr);
    EXPECT_EQ(said(), before + 1);
    // No product, nothing to discount: a coupon result changes nothing and shows nothing.
    screen->onCoupon(SKUCouponMeta::SKUCoupon{1'000, std::string("X")});
    EXPECT_FALSE(screen->appliedCoupon());
    EXPECT_EQ(window->topViewController(), screen);
    // Dismissed so the next case starts from an empty window.
    window->dismissInteractively();
  }
}

TEST_F(ProductScreen, NeitherScreenOutlivesTheCheckout) {
  openLoadedProduct("course101");
  buyer->fillForm({"سارا احمدی", "sara@example.com", "", ""});
  window->tap("btnCoupon");
  std::weak_ptr<ui::ViewController> sheet = window->topViewController();
  window->type("textField", "OFF50");
  window->tap("btnSubmitOutlet");
  // The coupon is applied before continuing, so the sheet's request and completion have both run.
  ASSERT_TRUE(drainUntil([&] { return product->appliedCoupon().has_value(); }));
  ASSERT_TRUE(buyer->continueToPayment());
  // Waits for the avatar fetch, so the release below does not race an image still in flight.
  ASSERT_TRUE(drainUntil([&] { return product->paymentHeaderUIView->imgSmall->image.has_value(); }));
  std::weak_ptr<ProductViewController> screen = product;
  product.reset();
  buyer.reset();
  // The test drops its own strong references, then drains queued work so any completions holding
  // the screens finish first.
  platform::MainLoop::main().drainPending();
  // Completions, actions and observers hold neither screen once it is gone from the window.
  EXPECT_TRUE(sheet.expired());
  EXPECT_TRUE(screen.expired());
}

// ---- amounts in the current locale

TEST_F(ProductScreen, AmountsAreGroupedAsTheCurrentLocaleGroupsThem) {
  struct Case {
    std::string locale;
    std::string price;
    std::string discounted;
  };
  // Only the grouping changes: en_US groups by thousands with commas, de_DE with dots, en_IN as
  // 2,50,000.
  for (const auto& c : {Case{"en_US", "250,000", "200,000"}, Case{"de_DE", "250.000", "200.000"},
                        Case{"en_IN", "2,50,000", "2,00,000"}}) {
    SCOPED_TRACE(c.locale);
    // Set before the fresh window, so the new product screen formats with this locale from the
    // start.
    platform::text::setCurrentLocale(c.locale);
    freshWindow();
    openLoadedProduct("course101");
    EXPECT_EQ(amountShown(), rials(c.price));
    ASSERT_EQ(buyer->applyCoupon("OFF50"), "");
    EXPECT_EQ(amountShown(), rials(c.discounted));
    // The struck-through old price follows the same locale as the discounted one.
    EXPECT_EQ(oldPrice()->text(), rials(c.price));
  }
}

}  // namespace
}  // namespace velmora::testing
