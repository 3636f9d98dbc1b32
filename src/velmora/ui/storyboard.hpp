#pragma once

#include <velmora/ui/view_controller.hpp>

#include <velmora/platform/bundle.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::ui {

// Storyboards are registries of factories: each builds a screen, its view tree, identifiers,
// outlets and actions. Screens are found by storyboard name and identifier.
class Storyboard {
public:
  using Factory = std::function<std::shared_ptr<ViewController>()>;

  Storyboard(std::string name, const platform::Bundle& bundle) : name_(std::move(name)), bundle_(&bundle) {}

  // Null when nothing is registered under the identifier.
  std::shared_ptr<ViewController> instantiateViewController(const std::string& identifier) const;

  static void registerViewController(const std::string& storyboard, const std::string& identifier, Factory factory);

private:
  std::string name_;
  const platform::Bundle* bundle_;
};

// Nibs: named factories of top-level views, wired onto an owner.
class Nib {
public:
  using Factory = std::function<std::vector<std::shared_ptr<View>>(std::shared_ptr<View> owner)>;
  static void registerNib(const std::string& name, Factory factory);
  // The nib's top-level views; empty when no nib has the name.
  static std::vector<std::shared_ptr<View>> instantiate(const std::string& name, std::shared_ptr<View> owner);
};

}  // namespace velmora::ui
