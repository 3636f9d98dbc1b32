#pragma once

#include <velmora/ui/window.hpp>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora::web {

/// @file
/// The window as data for a page that draws it, and a person's actions from that page back into the
/// window.

/// What the page draws: every screen the renderer prints (the host's own root screen only when
/// nothing covers it), top last, as JSON:
///
///     {"screens":[SCREEN...], "keyboard":true|false}
///     SCREEN = {"type":"ShaparakMobilePaymentViewController", "root":VIEW, "presented":true, "amount":"120,000 ریال"}
///            | {"type":"Alert", "title":"…", "message":"…", "actions":[{"title":"…","style":"default|cancel|destructive"}],
///               "presented":true, "about":"textFieldCCV2"}
///     VIEW   = {"id":"…", "kind":"Label|TextField|Button|ImageView|ActivityIndicator|Picker|…", …, "children":[VIEW…]}
///
/// Hidden views are left out. A text field's "value" is what the renderer shows: one bullet per
/// character for secure entry, the masked form for a card number; what a person typed into either
/// never leaves the library again. Images travel as data URLs. "presented" marks every screen but
/// the window's root (a person can put those away, see "dismiss"); the card screen carries the
/// "amount" its pay button names; an alert whose message is about one view of the screen under it
/// (a field to correct) names that view in "about".
nlohmann::json describe(const ui::Window& window);

/// A request from the page that is not an action (an unknown "op", a missing or mistyped member,
/// text longer than a field could hold).
class BadAction : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

/// Performs one action of a person on the window's top screen:
///
///     {"op":"tap","id":…}                    {"op":"type","id":…,"text":…}
///     {"op":"paste","id":…,"text":…}         {"op":"delete","id":…}   (one character backwards)
///     {"op":"delete","id":…,"at":N,"count":N}  (`count` characters up to and including character N)
///     {"op":"accessory","id":…,"title":…}    {"op":"alert","title":…}
///     {"op":"select","id":…,"row":N,"component":N}                    {"op":"dismiss"}
///
/// Throws BadAction for a malformed request and ui::UserActionError for what a person could not do
/// (a hidden, covered or disabled view, no such alert action); the window is unchanged then.
void perform(ui::Window& window, const nlohmann::json& action);

}  // namespace velmora::web
