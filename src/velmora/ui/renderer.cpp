/*
 * Turns screens into indented text. render(Window) walks the window's screens in order.
 * render(ViewController) prints an alert as its title, message and one line per action, and prints
 * any other screen as its type name followed by its view tree through renderView. A hidden view is
 * skipped together with its whole subtree.
 */
#include <velmora/ui/renderer.hpp>

#include <sstream>

namespace velmora::ui {
namespace {

void renderView(std::ostringstream& out, const View& view, int depth) {
  if (view.hidden) return;
  const auto content = view.content();
  out << std::string(depth * 2, ' ') << (view.identifier.empty() ? "-" : view.identifier) << ' ' << view.kind();
  if (!content.empty()) out << ": " << content;
  out << '\n';
  for (const auto& child : view.subviews()) renderView(out, *child, depth + 1);
}

}  // namespace

std::string render(ViewController& screen) {
  std::ostringstream out;
  // Alerts are matched first and return early, so the view tree an AlertController builds is never
  // printed.
  if (auto alert = dynamic_cast<AlertController*>(&screen)) {
    out << "[Alert] " << alert->title.value_or("") << '\n';
    if (alert->message) out << "  " << *alert->message << '\n';
    for (const auto& action : alert->actions()) out << "  (" << action.title << ")\n";
    return out.str();
  }
  out << "[" << screen.typeName() << "]\n";
  renderView(out, *screen.view(), 1);
  return out.str();
}

std::string render(const Window& window) {
  std::string out;
  const auto screens = window.screens();
  // The root is the host's own screen; it is drawn only when nothing covers it.
  for (std::size_t i = screens.size() > 1 ? 1 : 0; i < screens.size(); ++i) out += render(*screens[i]);
  return out;
}

}  // namespace velmora::ui
