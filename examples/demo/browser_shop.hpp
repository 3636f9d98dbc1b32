#pragma once

#include <velmora/sandbox/gateway.hpp>

namespace velmora::demo {

// A small shop served to a web browser: its front screen offers the three kinds of purchase, and
// each runs through the library's own screens (product and coupon, then the card screen), drawn in
// the page and used there by a person. The dynamic password that the payer's phone would receive
// is printed here as the sandbox sends it. Prints the page's address and runs until interrupted
// (SIGINT or SIGTERM); returns the exit status.
int runShopInBrowser(sandbox::Gateway& gateway);

}  // namespace velmora::demo
