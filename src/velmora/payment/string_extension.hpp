#pragma once

// The formatting and checking helpers live with the gateway layer, below every screen and the view
// models that use them; this header keeps the older include path working.
#include <velmora/gateway/string_extension.hpp>
