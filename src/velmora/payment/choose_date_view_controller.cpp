/*
 * Builds the expiry-date chooser: a two-column picker of solar years and two-digit months, filled
 * in viewDidLoad from a replaceable clock. The controller is its own picker data source and
 * delegate, so pickerData feeds numberOfRows, title and view, and didSelectRow writes chooseYear
 * or chooseMonth. The view factory must run before viewDidLoad for pickerView to exist. Whatever
 * choice is held when the view disappears goes to the delegate.
 */
#include <velmora/payment/choose_date_view_controller.hpp>

#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/ui/window.hpp>

#include <ctime>

namespace velmora {
namespace {

// A function-local static, so setDateSource and now share one slot; an empty function means the
// system clock is used.
ChooseDateViewController::DateSource& dateSource() {
  static ChooseDateViewController::DateSource source;
  return source;
}

std::chrono::system_clock::time_point now() {
  const auto& source = dateSource();
  return source ? source() : std::chrono::system_clock::now();
}

}  // namespace

int solarYear(std::chrono::system_clock::time_point when) {
  // Day count from the Gregorian date, then whole 33-year cycles and the years within one: the
  // arithmetic form of the solar calendar's leap rule.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const long gy = utc.tm_year + 1900, gm = utc.tm_mon + 1, gd = utc.tm_mday;
  static constexpr long daysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // A year's own leap day counts only once its February has passed, so January and February use
  // the year itself.
  const long gy2 = gm > 2 ? gy + 1 : gy;
  long days = 355666 + 365 * gy + (gy2 + 3) / 4 - (gy2 + 99) / 100 + (gy2 + 399) / 400 + gd + daysBeforeMonth[gm - 1];
  long jy = -1595 + 33 * (days / 12053);
  days %= 12053;
  jy += 4 * (days / 1461);
  days %= 1461;
  // The first year of each four-year span has 366 days: days 0 to 365 add nothing, 366 adds one,
  // 1460 adds (1459)/365 = 3.
  if (days > 365) jy += (days - 1) / 365;
  return static_cast<int>(jy);
}

void ChooseDateViewController::setDateSource(DateSource source) { dateSource() = std::move(source); }

std::shared_ptr<ChooseDateViewController> ChooseDateViewController::instantiate() {
  auto chooser = std::make_shared<ChooseDateViewController>();
  chooser->setViewFactory([](ui::ViewController& owner) {
    // The owner is this chooser, so the cast matches the instance that instantiate built.
    auto self = std::static_pointer_cast<ChooseDateViewController>(owner.shared_from_this());
    std::weak_ptr<ChooseDateViewController> weak = self;
    auto root = std::make_shared<ui::View>(ui::Screen::main().bounds());
    auto picker = std::make_shared<ui::PickerView>(ui::makeRect(0, 500, 390, 216));
    picker->identifier = "pickerView";
    root->addSubview(picker);
    self->pickerView = picker;
    auto choose = std::make_shared<ui::Button>(ui::makeRect(20, 740, 350, 48));
    choose->identifier = "btnChoose";
    choose->setTitle("انتخاب");
    // The button holds the chooser weakly, so the view tree does not keep its own controller
    // alive.
    choose->addAction([weak] {
      if (auto s = weak.lock()) s->btnChoose();
    });
    root->addSubview(choose);
    return root;
  });
  return chooser;
}

void ChooseDateViewController::viewDidLoad() {
  std::vector<std::string> years;
  // With a current solar year of 1403 this gives 1398 through 1413, sixteen rows.
  for (int y = firstYear, last = solarYear(now()) + 10; y <= last; ++y) years.push_back(std::to_string(y));
  std::vector<std::string> months;
  for (int m = 1; m <= 12; ++m) {
    // Built by appending: GCC 12 takes `"literal" + std::string` for an overlapping copy when
    // optimising (a -Wrestrict false positive).
    std::string month = m < 10 ? "0" : "";
    month += std::to_string(m);
    months.push_back(std::move(month));
  }
  pickerData = {std::move(years), std::move(months)};
  // pickerView exists only after the view factory ran; the data is still built without it.
  if (pickerView) {
    auto self = std::static_pointer_cast<ChooseDateViewController>(shared_from_this());
    pickerView->dataSource = std::static_pointer_cast<ui::PickerViewDataSource>(self);
    pickerView->delegate = std::static_pointer_cast<ui::PickerViewDelegate>(self);
    // Row 3 in both columns must match the defaults set just below, so the reported date equals
    // what the picker shows.
    pickerView->selectRow(3, 0, true);
    pickerView->selectRow(3, 1, true);
  }
  // Months always have twelve rows, so row 3 ("04") exists; years may have fewer than four rows,
  // and then the year stays empty.
  chooseYear = pickerData[0].size() > 3 ? pickerData[0][3] : "";
  chooseMonth = pickerData[1][3];
}

void ChooseDateViewController::viewWillDisappear(bool) {
  if (delegate) delegate->didDateSelected(ExpierDateModel(chooseYear, chooseMonth));
}

void ChooseDateViewController::btnChoose() { dismiss(true); }

int ChooseDateViewController::numberOfComponents(ui::PickerView&) { return 2; }

int ChooseDateViewController::numberOfRows(ui::PickerView&, int component) {
  // Out-of-range components give zero rows, so title rejects every row for them.
  if (component < 0 || static_cast<std::size_t>(component) >= pickerData.size()) return 0;
  return static_cast<int>(pickerData[component].size());
}

std::optional<std::string> ChooseDateViewController::title(ui::PickerView& picker, int row, int component) {
  if (row < 0 || row >= numberOfRows(picker, component)) return std::nullopt;
  return pickerData[component][row];
}

std::shared_ptr<ui::View> ChooseDateViewController::view(ui::PickerView& picker, int row, int component,
                                                         std::shared_ptr<ui::View> reusing) {
  // A label offered for reuse keeps its font and alignment; only its text is replaced.
  auto label = std::dynamic_pointer_cast<ui::Label>(reusing);
  if (!label) {
    label = std::make_shared<ui::Label>();
    const auto& name = VelmoraBaseViewController::iransans();
    label->font = ui::Font::named(name, 18).value_or(ui::Font::system(18));
    label->textAlignment = ui::TextAlignment::center;
  }
  label->setText(title(picker, row, component).value_or(""));
  return label;
}

// Component 1 is the month and any other component the year; rows that title rejects change
// nothing.
void ChooseDateViewController::didSelectRow(ui::PickerView& picker, int row, int component) {
  const auto text = title(picker, row, component);
  if (!text) return;
  if (component == 1) chooseMonth = *text;
  else chooseYear = *text;
}

}  // namespace velmora
