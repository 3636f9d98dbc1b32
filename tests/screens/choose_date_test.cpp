// The expiry chooser, alone and over the card screen.
#include "support/card_screen_support.hpp"

#include <velmora/payloads/codec.hpp>
#include <velmora/payment/choose_date_view_controller.hpp>

#include <gmock/gmock.h>

namespace velmora::testing {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// Each pair is a Gregorian day and its expected solar year: the year turns between 20 and 21 March
// in 2021 and 2022, and between 19 and 20 March in 2032.
TEST(SolarYear, BeginsAtTheSpringEquinox) {
  const std::vector<std::pair<sys_days, int>> cases = {
      {year{2021} / 3 / 20, 1399}, {year{2021} / 3 / 21, 1400}, {year{2022} / 3 / 20, 1400},
      {year{2022} / 3 / 21, 1401}, {year{2026} / 12 / 12, 1405}, {year{2032} / 3 / 19, 1410},
      {year{2032} / 3 / 20, 1411}};
  // On failure the day is printed as its count of days since the epoch.
  for (const auto& [day, solar] : cases) EXPECT_EQ(solarYear(day), solar) << day.time_since_epoch().count();
}

// The model encodes as an object with string fields, and decoding an object without "month"
// throws.
TEST(ExpierDate, EncodesAndDecodesBothFieldsRequired) {
  const ExpierDateModel date("1402", "07");
  const auto json = payloads::encode(date);
  EXPECT_EQ(json, (nlohmann::json{{"year", "1402"}, {"month", "07"}}));
  // The month stays the string "07" through encoding and decoding, leading zero included.
  EXPECT_EQ(payloads::decode<ExpierDateModel>(json).month, "07");
  EXPECT_THROW(payloads::decode<ExpierDateModel>(nlohmann::json{{"year", "1402"}}), std::exception);
}

// Stores each reported date as "year/month", one entry per report, so a test can count how often
// the chooser reported.
class Recorder : public ChooseDateDelegate {
public:
  void didDateSelected(const ExpierDateModel& date) override { dates.push_back(date.year + "/" + date.month); }
  std::vector<std::string> dates;
};

class Chooser : public ::testing::Test {
protected:
  void SetUp() override {
    // Pins today to 1 June 2021 (solar 1400) so the year list and the preselection do not follow
    // the real date.
    ChooseDateViewController::setDateSource([] { return sys_days{year{2021} / 6 / 1}; });  // solar 1400
    window->rootViewController()->present(chooser, true);
    chooser->delegate = recorder;
  }
  // An empty source is set so that later tests do not inherit the pinned date.
  void TearDown() override { ChooseDateViewController::setDateSource({}); }
  std::shared_ptr<ui::Window> window = ui::Window::create(nullptr);
  std::shared_ptr<ChooseDateViewController> chooser = ChooseDateViewController::instantiate();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// With the current solar year 1400, years run 1398 to 1410 (1400 + 10), 13 rows, and the months
// run 12 rows, 01 to 12.
TEST_F(Chooser, OffersTheYearsUpToTenAfterTheCurrentAndPreselects1401April) {
  EXPECT_EQ(chooser->pickerView->numberOfComponents(), 2);
  EXPECT_EQ(chooser->pickerView->numberOfRows(0), 13);
  EXPECT_EQ(chooser->pickerView->numberOfRows(1), 12);
  EXPECT_EQ(chooser->pickerData[0].front(), "1398");
  EXPECT_EQ(chooser->pickerData[0].back(), "1410");
  EXPECT_EQ(chooser->pickerData[1].front(), "01");
  EXPECT_EQ(chooser->pickerView->content(), "1401 | 04");
  window->tap("btnChoose");
  EXPECT_EQ(recorder->dates, std::vector<std::string>{"1401/04"});
  EXPECT_EQ(window->topViewController(), window->rootViewController());
}

TEST_F(Chooser, ReportsWhatWasChosenOncePerDisappearance) {
  // Row 11 of the month component is "12", so dismissal reports 1401/12.
  window->select("pickerView", 11, 1);
  window->dismissInteractively();  // any way out reports the choice
  EXPECT_EQ(recorder->dates, std::vector<std::string>{"1401/12"});
  // Row 13 is past the last year row (0 to 12), and the chooser has already been dismissed, so the
  // selection throws.
  EXPECT_THROW(window->select("pickerView", 13, 0), ui::UserActionError);
}

TEST_F(Chooser, RowsAreCentredLabelsInTheHouseFontOrTheSystemOne) {
  // Without a registered house font the row falls back to the system font at size 18.
  auto row = chooser->view(*chooser->pickerView, 0, 0, nullptr);
  auto label = std::dynamic_pointer_cast<ui::Label>(row);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "1398");
  EXPECT_EQ(label->font, ui::Font::system(18));
  EXPECT_EQ(label->textAlignment, ui::TextAlignment::center);
  // A label passed back for reuse is returned itself and retitled, here with month row 11, "12".
  EXPECT_EQ(chooser->view(*chooser->pickerView, 11, 1, label), label);  // reused
  EXPECT_EQ(label->text(), "12");
  ui::Font::registerFont(VelmoraBaseViewController::iransans());
  // A reusable view that is not a label is not reused; the row comes back as a label in the house
  // font, registered only around this call.
  auto styled = std::dynamic_pointer_cast<ui::Label>(chooser->view(*chooser->pickerView, 0, 0, std::make_shared<ui::View>()));
  ui::Font::unregisterFont(VelmoraBaseViewController::iransans());
  ASSERT_TRUE(styled);
  EXPECT_EQ(styled->font, (ui::Font{"IRANSans(FaNum)", 18}));
}

TEST(ChooserYears, FollowTheCalendar) {
  // On 12 December 2026 (solar 1405) the last year becomes 1415 while the first and the
  // preselected year stay put.
  ChooseDateViewController::setDateSource([] { return sys_days{year{2026} / 12 / 12}; });  // solar 1405
  auto window = ui::Window::create(nullptr);
  auto chooser = ChooseDateViewController::instantiate();
  window->rootViewController()->present(chooser, true);
  // The assertions below still see 2026's years after this reset, so the years were already set
  // when the chooser was presented.
  ChooseDateViewController::setDateSource({});
  EXPECT_EQ(chooser->pickerData[0].front(), "1398");
  EXPECT_EQ(chooser->pickerData[0].back(), "1415");
  EXPECT_EQ(chooser->chooseYear, "1401");
}

TEST_F(Chooser, KeepsTheInterfaceUprightWhileItIsOnTop) {
  EXPECT_EQ(chooser->supportedInterfaceOrientations(), ui::portraitMask);
  ui::Device::current().rotate(ui::DeviceOrientation::landscapeRight);
  EXPECT_EQ(window->interfaceOrientation, ui::DeviceOrientation::portrait);
  // Once it has gone, the host's own screen turns with the device.
  window->tap("btnChoose");
  ui::Device::current().rotate(ui::DeviceOrientation::landscapeRight);
  EXPECT_EQ(window->interfaceOrientation, ui::DeviceOrientation::landscapeRight);
  // Leaves the device upright so later tests do not start rotated.
  ui::Device::current().setOrientation(ui::DeviceOrientation::portrait);
}

class ChooserOverTheCardScreen : public CardScreenTest {};

TEST_F(ChooserOverTheCardScreen, TheChoiceLandsInTheExpiryField) {
  openLoaded();
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> selections;  // row, component
    std::string shown;
  };
  // Every case reopens the sheet, and "only the month moved" showing 1401/07 means each opening
  // preselects 1401/04 again instead of the previous choice.
  const std::vector<Case> cases = {
      {"opened and closed at once", {}, "1401/04"},
      {"first year, last month", {{0, 0}, {11, 1}}, "1398/12"},
      {"only the month moved", {{6, 1}}, "1401/07"},
      {"the last year", {{12, 0}}, "1410/04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->tap("btnchooseExpireDate");
    ASSERT_TRUE(std::dynamic_pointer_cast<ChooseDateViewController>(window->topViewController()));
    // Pairs are (row, component): row 12 of component 0 is 1410, the last year.
    for (const auto& [row, component] : c.selections) window->select("pickerView", row, component);
    window->tap("btnChoose");
    EXPECT_EQ(text("textFieldExpiryDate"), c.shown);
  }
  EXPECT_TRUE(delegate->events.empty());  // the sheet never closed the card screen
}

}  // namespace
}  // namespace velmora::testing
