// Whatever a payer does in the card-number field, all that is ever drawn or sent for it, taken
// together, shows no digit of the number as finally entered but its first six and last four.
#include "support/card_screen_support.hpp"

#include <velmora/ui/renderer.hpp>
#include <velmora/web/screen_state.hpp>

#include <gmock/gmock.h>

#include <random>
#include <set>

namespace velmora::testing {
namespace {

using nlohmann::json;

// The field's digits as the test follows them: each digit keeps the identity of the keystroke
// that made it, so that a digit can be followed while edits move it about.
struct Digit {
  char value;
  int id;
};

// A shown form of the field ("6037-99**-****-****"): for each digit index, the digit shown there
// or '*'.
std::vector<char> shownDigits(const std::string& shown) {
  std::vector<char> out;
  for (const char c : shown) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::optional<std::string> fieldValue(const json& node, const std::string& id) {
  if (node.is_object()) {
    if (node.value("id", "") == id && node.contains("value")) return node["value"].get<std::string>();
    for (const auto& [key, child] : node.items()) {
      if (auto found = fieldValue(child, id)) return found;
    }
  } else if (node.is_array()) {
    for (const auto& child : node) {
      if (auto found = fieldValue(child, id)) return found;
    }
  }
  return std::nullopt;
}

// The quoted value on the renderer's line of the field.
std::optional<std::string> renderedValue(const std::string& text, const std::string& id) {
  const auto line = text.find(id + " TextField: ");
  if (line == std::string::npos) return std::nullopt;
  const auto at = line + id.size() + 12;
  if (text.compare(at, 1, "[") == 0) return std::string();  // empty: its placeholder is drawn
  const auto start = at + 1;
  return text.substr(start, text.find('"', start) - start);
}

class CardNumberExposure : public CardScreenTest {
protected:
  static constexpr const char* kField = "textFieldCardNumber";

  void SetUp() override {
    CardScreenTest::SetUp();
    openLoaded();
    field = find<ui::TextField>(kField);
    ASSERT_TRUE(field);
  }

  // One edit sequence from an empty field; checks the property once it is over.
  void runSequence(const std::function<bool()>& nextEdit) {
    field->setText("");
    digits.clear();
    revealed.clear();
    states.clear();
    while (nextEdit()) {
      ASSERT_EQ(fieldDigits(), modelDigits()) << trail;
      observe();
    }
    check();
  }

  void type(const std::string& text) {
    trail += "type '" + text + "'; ";
    window->type(kField, text);
    appendModel(text);
  }
  void paste(const std::string& text) {
    trail += "paste '" + text + "'; ";
    window->paste(kField, text);
    appendModel(text);
  }
  void deleteLast() {
    trail += "delete; ";
    const auto text = field->text();
    window->deleteBackward(kField);
    if (!text.empty() && text.back() != '-') digits.pop_back();
  }
  // A backspace after character `index` of the field as shown (separators included).
  void deleteAt(std::size_t index) {
    trail += "delete at " + std::to_string(index) + "; ";
    const auto text = field->text();
    window->deleteCharacter(kField, index);
    if (index >= text.size() || text[index] == '-') return;
    const auto before = static_cast<std::size_t>(std::count_if(text.begin(), text.begin() + static_cast<long>(index),
                                                               [](char c) { return c != '-'; }));
    digits.erase(digits.begin() + static_cast<long>(before));
  }

  std::size_t shownLength() const { return field->text().size(); }
  std::size_t digitCount() const { return digits.size(); }

  std::string trail;
  std::shared_ptr<ui::TextField> field;

private:
  // What the screen keeps of typed text: digits (Persian ones as Latin), at most 19.
  void appendModel(const std::string& text) {
    static const std::vector<std::string> persian = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹"};
    for (std::size_t i = 0; i < text.size();) {
      std::optional<char> digit;
      std::size_t width = 1;
      if (text[i] >= '0' && text[i] <= '9') digit = text[i];
      for (std::size_t d = 0; d < persian.size() && !digit; ++d) {
        if (text.compare(i, persian[d].size(), persian[d]) == 0) {
          digit = static_cast<char>('0' + d);
          width = persian[d].size();
        }
      }
      if (digit && digits.size() < 19) digits.push_back({*digit, nextId++});
      i += width;
    }
  }

  std::string fieldDigits() const {
    const auto shown = shownDigits(field->text());
    return std::string(shown.begin(), shown.end());
  }
  std::string modelDigits() const {
    std::string out;
    for (const auto& d : digits) out += d.value;
    return out;
  }

  // Everything drawn and sent now: the renderer's text and the page's JSON.
  void observe() {
    const auto drawn = ui::render(*window);
    const auto sent = web::describe(*window);
    for (const auto& value : {renderedValue(drawn, kField), fieldValue(sent, kField)}) {
      ASSERT_TRUE(value) << "the field is drawn";
      const auto shown = shownDigits(*value);
      ASSERT_EQ(shown.size(), digits.size()) << *value << " after " << trail;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '*') continue;
        ASSERT_EQ(shown[i], digits[i].value) << "a shown digit is the digit there";
        revealed.insert(digits[i].id);
      }
      states.push_back(shown);
    }
  }

  void check() {
    const auto n = digits.size();
    const auto shownAtEnd = [&](std::size_t i) { return i < 6 || i + 4 >= n; };
    // By identity: every digit of the final number that was ever shown is among its first six or
    // last four.
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(shownAtEnd(i) || !revealed.count(digits[i].id))
          << "digit " << i << " of " << n << " was shown; edits: " << trail;
    }
    // By place, as a reader of the states would line them up: no state shows a middle place of the
    // final number holding its final digit.
    for (const auto& state : states) {
      for (std::size_t i = 0; i < state.size() && i < n; ++i) {
        EXPECT_FALSE(!shownAtEnd(i) && state[i] == digits[i].value)
            << "place " << i << " of " << n << " shown; edits: " << trail;
      }
    }
    const auto final = modelDigits();
    for (const auto& line : console.lines()) {
      for (std::size_t i = 0; i + 7 <= final.size(); ++i) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(final.substr(i, 7))));
    }
  }

  std::vector<Digit> digits;
  std::set<int> revealed;
  std::vector<std::vector<char>> states;
  int nextId = 0;
};

TEST_F(CardNumberExposure, TypingDigitByDigitShowsOnlyTheFirstSix) {
  for (const std::string number : {"6037991122334455", "6037991122334455667"}) {
    std::size_t next = 0;
    runSequence([&] {
      if (next == number.size()) return false;
      type(number.substr(next++, 1));
      return true;
    });
    EXPECT_EQ(field->text().size(), number.size() + (number.size() - 1) / 4);
  }
}

TEST_F(CardNumberExposure, PastingThenDeletingShowsNoMiddleDigit) {
  // The two ways the whole number used to be rebuilt: a paste followed by deletions from the end,
  // and a 16-digit number grown to 19.
  int step = 0;
  runSequence([&] {
    if (step == 0) paste("6037991122334455667");
    else if (step < 9) deleteLast();
    else return false;
    ++step;
    return true;
  });
  step = 0;
  runSequence([&] {
    if (step == 0) paste("6037991122334455");
    else if (step < 4) type(std::to_string(step));
    else if (step < 8) deleteAt(2);
    else return false;
    ++step;
    return true;
  });
}

TEST_F(CardNumberExposure, NoEditSequenceShowsAMiddleDigit) {
  std::mt19937 random(20261213);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto digitsOf = [&](std::size_t count) {
    static const std::vector<std::string> keys = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "۴", "۷", "a", " ", "-"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += keys[pick(keys.size())];
    return out;
  };
  for (int sequence = 0; sequence < 150; ++sequence) {
    trail = "sequence " + std::to_string(sequence) + ": ";
    const auto length = 10 + pick(40);
    std::size_t edits = 0;
    runSequence([&] {
      if (edits++ == length) return false;
      switch (pick(6)) {
        case 0: case 1: type(digitsOf(1)); break;
        case 2: type(digitsOf(1 + pick(4))); break;
        case 3: paste(digitsOf(1 + pick(20))); break;
        case 4: deleteLast(); break;
        default:
          if (shownLength() > 0) deleteAt(pick(shownLength()));
      }
      return true;
    });
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace velmora::testing
