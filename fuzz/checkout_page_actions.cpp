// What a browser page can send to the checkout, from arbitrary bytes: each line is one action as
// the page's socket delivers it, parsed and performed the way the browser checkout does, on a fresh
// window holding a card form (the card screen's kinds of field, a cover, an alert) and the real
// expiry chooser. A request that is no action, or one a person could not do, is refused with its
// own exceptions; anything else escaping is a fault. After every action the window is described
// as the page would receive it, and that description never shows a card digit past the sixth or a
// secret field's characters.
#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/window.hpp>
#include <velmora/web/screen_state.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace velmora;

const bool quiet = [] {
  platform::setLogSink([](std::string_view) {});
  ChooseDateViewController::setDateSource([] { return std::chrono::sys_days{std::chrono::year{2021} / 6 / 1}; });
  return true;
}();

// The card screen's parts, without its network.
class CardForm final : public ui::ViewController, public ChooseDateDelegate {
public:
  CardForm() {
    setViewFactory([this](ui::ViewController&) {
      auto root = std::make_shared<ui::View>();
      const auto add = [&root](auto view) {
        root->addSubview(view);
        return view;
      };
      const auto numberPad = [&](const char* id, std::size_t digits, bool secure) {
        auto field = add(ui::makeView<ui::TextField>(id, {}));
        field->keyboardType = ui::TextField::KeyboardType::numberPad;
        field->maxDigits = digits;
        field->secureTextEntry = secure;
        addDoneButtonOnKeyboard(field);
        return field;
      };
      numberPad("card", 19, false)->isCardNumber = true;
      numberPad("cvv2", 4, true);
      numberPad("password", 12, true);
      add(ui::makeView<ui::TextField>("name", {}));
      expiry = add(ui::makeView<ui::TextField>("expiry", {}));
      expiry->enabled = false;
      auto choose = add(ui::makeView<ui::Button>("choose", {}));
      choose->addAction([this] {
        auto chooser = ChooseDateViewController::instantiate();
        chooser->delegate = std::static_pointer_cast<CardForm>(shared_from_this());
        present(chooser, true);
      });
      auto pay = add(ui::makeView<ui::Button>("pay", {}));
      pay->setTitle("پرداخت");
      pay->addAction([this] {
        auto alert = std::make_shared<ui::AlertController>(std::string("خطا!"), std::string("شماره کارت وارد شده صحیح نیست"));
        alert->addAction(ui::AlertAction("باشه", ui::AlertAction::Style::defaultStyle));
        alert->addAction(ui::AlertAction("انصراف", ui::AlertAction::Style::cancel, [this](const auto&) { dismiss(true); }));
        present(alert, true);
      });
      auto cover = add(ui::makeView<ui::View>("cover", {}));
      cover->blocksInteractionBelow = true;
      cover->hidden = true;
      auto toggle = add(ui::makeView<ui::Button>("toggle", {}));
      toggle->setTitle("cover");
      toggle->addAction([cover] { cover->hidden = !cover->hidden; });
      auto hidden = add(ui::makeView<ui::Button>("hidden", {}));
      hidden->hidden = true;
      return root;
    });
  }
  void didDateSelected(const ExpierDateModel& date) override { expiry->setText(date.year + "/" + date.month); }
  std::string typeName() const override { return "CardForm"; }

private:
  std::shared_ptr<ui::TextField> expiry;
};

const nlohmann::json* viewIn(const nlohmann::json& node, const std::string& id) {
  if (node.is_object()) {
    if (node.value("id", "") == id && node.contains("value")) return &node;
    for (const auto& [key, child] : node.items()) {
      if (const auto* found = viewIn(child, id)) return found;
    }
  } else if (node.is_array()) {
    for (const auto& child : node) {
      if (const auto* found = viewIn(child, id)) return found;
    }
  }
  return nullptr;
}

void checkDescription(const ui::Window& window) {
  const auto state = web::describe(window);
  (void)state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (const auto* card = viewIn(state, "card")) {
    int digits = 0;
    for (const char c : card->at("value").get<std::string>()) digits += c >= '0' && c <= '9';
    if (digits > 6) std::abort();  // a digit past the sixth reached the page
  }
  for (const char* secret : {"cvv2", "password"}) {
    const auto* field = viewIn(state, secret);
    if (!field) continue;
    const auto value = field->at("value").get<std::string>();
    for (std::size_t i = 0; i < value.size(); i += 3) {
      if (value.compare(i, 3, "•") != 0) std::abort();  // a secret field shows only bullets
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto window = ui::Window::create(nullptr);
  window->rootViewController()->present(std::make_shared<CardForm>(), false);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int line = 0; line < 64 && start <= input.size(); ++line) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const auto action = nlohmann::json::parse(input.substr(start, end - start), nullptr, false);
    start = end + 1;
    try {
      if (action.is_discarded()) throw web::BadAction("an action is JSON");
      web::perform(*window, action);
    } catch (const web::BadAction&) {
    } catch (const ui::UserActionError&) {
    }
    platform::MainLoop::main().drainPending();
    checkDescription(*window);
  }
  return 0;
}
