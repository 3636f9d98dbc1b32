#pragma once

#include <velmora/ui/window.hpp>

#include <string>

namespace velmora::ui {

// The window as text: every screen from the root up, one line per visible view in tree order
// ("identifier kind: content", indented by depth), alerts with their title, message and actions.
// Secure fields show one bullet per character and card numbers are masked, so the output can be
// printed and logged.
std::string render(const Window& window);
std::string render(ViewController& screen);

}  // namespace velmora::ui
