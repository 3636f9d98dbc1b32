#pragma once

#include <velmora/payloads/codec.hpp>
#include <velmora/ui/view_controller.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// A card's expiry as printed on it: four-digit solar year, two-digit month.
struct ExpierDateModel {
  std::string year;
  std::string month;

  ExpierDateModel() = default;
  ExpierDateModel(std::string y, std::string m) : year(std::move(y)), month(std::move(m)) {}

  static constexpr std::string_view typeName = "ExpierDateModel";
  static constexpr auto fields() {
    return std::tuple{payloads::field("year", &ExpierDateModel::year), payloads::field("month", &ExpierDateModel::month)};
  }
};

class ChooseDateDelegate {
public:
  virtual ~ChooseDateDelegate() = default;
  virtual void didDateSelected(const ExpierDateModel& date) = 0;
};

// The solar year of a moment (the year that begins at the spring equinox, Nowruz).
int solarYear(std::chrono::system_clock::time_point when);

// The year and month picker that the card screen presents. Whatever closes it reports the current
// choice to its delegate; there is no cancel.
class ChooseDateViewController : public ui::ViewController,
                                 public ui::PickerViewDataSource,
                                 public ui::PickerViewDelegate {
public:
  using DateSource = std::function<std::chrono::system_clock::time_point()>;

  static std::shared_ptr<ChooseDateViewController> instantiate();

  std::shared_ptr<ui::PickerView> pickerView;
  std::vector<std::vector<std::string>> pickerData;
  std::string chooseYear;
  std::string chooseMonth;
  // Held strongly: the window, not the presenter, owns the chooser, so no cycle forms.
  std::shared_ptr<ChooseDateDelegate> delegate;

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;
  void btnChoose();

  int numberOfComponents(ui::PickerView& picker) override;
  int numberOfRows(ui::PickerView& picker, int component) override;
  std::optional<std::string> title(ui::PickerView& picker, int row, int component) override;
  std::shared_ptr<ui::View> view(ui::PickerView& picker, int row, int component, std::shared_ptr<ui::View> reusing) override;
  void didSelectRow(ui::PickerView& picker, int row, int component) override;

  // The card under it never turns either.
  unsigned supportedInterfaceOrientations() override { return ui::portraitMask; }
  std::string typeName() const override { return "ChooseDateViewController"; }

  // The clock that decides the last selectable year (ten years after the current one). Tests pin it.
  static void setDateSource(DateSource source);
  static constexpr int firstYear = 1398;

  using ui::ViewController::view;
};

}  // namespace velmora
