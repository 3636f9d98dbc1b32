#pragma once

#include <velmora/sandbox/gateway.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/ui/view_controller.hpp>

#include <memory>

namespace velmora::demo {

// The shop's front screen, as the host app's root screen: it offers the three kinds of purchase
// (a direct request, an authority from the merchant's server, a SKU product with its coupon), and
// each runs through the library's own screens. How each checkout ended is written on the screen;
// `observer`, when given, hears the same delegate calls.
std::shared_ptr<ui::ViewController> makeShop(sandbox::Gateway& gateway, std::shared_ptr<PaymentDelegate> observer = nullptr);

// The shop served to a web browser: its screens are drawn in the page and used there by a person.
// The dynamic password that the payer's phone would receive is printed here as the sandbox sends
// it. Prints the page's address and runs until interrupted (SIGINT or SIGTERM); returns the exit
// status.
int runShopInBrowser(sandbox::Gateway& gateway);

}  // namespace velmora::demo
