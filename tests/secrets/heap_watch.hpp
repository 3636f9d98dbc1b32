#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// This test program replaces the global operator new and delete so that it can look into every
// heap block just before it is freed. While a HeapWatch lives, each block that the creating thread
// frees is searched for the watched texts: a hit means that a secret was handed back to the
// allocator without being wiped first. Other threads (the HTTP session's, the sandbox's) are not
// watched.
namespace velmora::testing {

class HeapWatch {
public:
  // Texts shorter than 8 bytes are refused: they would turn up by chance.
  // Views, so that building the argument leaves no temporary copy to be freed while watching.
  explicit HeapWatch(std::initializer_list<std::string_view> secrets);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // Stops watching and returns the watched texts found in freed blocks (each once).
  std::vector<std::string> finish();

private:
  std::vector<std::string> secrets_;
};

}  // namespace velmora::testing
