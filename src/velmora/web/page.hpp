#pragma once

#include <string_view>

namespace velmora::web {

/// The checkout page: one self-contained HTML document (its style and script inline, nothing fetched
/// from elsewhere). It opens a WebSocket to the address of the page followed by "/ws", draws every
/// screen the library sends, right to left, and sends back what the person does as actions (see
/// screen_state.hpp). It keeps no checkout logic of its own.
std::string_view checkoutPage();

}  // namespace velmora::web
