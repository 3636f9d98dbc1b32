#pragma once

// The host's entry point for these types; they live beside the repository that sends them.
#include <velmora/gateway/purchase.hpp>
