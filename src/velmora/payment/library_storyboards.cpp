// The library's storyboards and nibs: the toolkit calls this once, before its first lookup.
#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/ui/storyboard.hpp>

extern "C" void velmora_register_library_storyboards() {
  using namespace velmora;
  // Each factory is registered under a storyboard name and identifier, so storyboard lookups build
  // the screen with its view factory.
  ui::Storyboard::registerViewController(ShaparakMobilePaymentViewController::storyboardName,
                                         ShaparakMobilePaymentViewController::storyboardIdentifier,
                                         [] { return ShaparakMobilePaymentViewController::instantiate(); });
  // The card screen looks the chooser up under its own storyboardName, so that name must equal
  // this literal.
  ui::Storyboard::registerViewController("OrvStoryboard", "ChooseDateViewController",
                                         [] { return ChooseDateViewController::instantiate(); });
}
