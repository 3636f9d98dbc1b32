/*
 * Replaces the global operator new and delete so that, while a HeapWatch is armed on the calling
 * thread, every block that thread releases through delete is searched for the watched texts just
 * before free. The constructor copies and checks the texts, then arms a thread-local Watch
 * pointing at those copies. finish() disarms and returns the texts seen in freed blocks. Only one
 * HeapWatch may be armed per thread at a time.
 */
#include "heap_watch.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velmora::testing {
namespace {

constexpr std::size_t kMaxSecrets = 16;

// Plain data only: it is read from inside operator delete, which must not allocate.
struct Watch {
  bool armed = false;
  // Set during a scan so that a nested release is not scanned again.
  bool scanning = false;
  std::size_t count = 0;
  const std::string* secrets = nullptr;
  bool found[kMaxSecrets] = {};
};

thread_local Watch watch;

void scanBeforeFree(void* block) {
  if (!watch.armed || watch.scanning || block == nullptr) return;
  watch.scanning = true;
  // The usable size can be larger than the size asked for, so bytes past the object's end are
  // searched as well.
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < watch.count; ++i) {
    const auto& secret = watch.secrets[i];
    // Each text is marked once. With HEAP_WATCH_TRAP set in the environment, the process stops at
    // the first find, inside the delete that freed the block.
    if (!watch.found[i] && memmem(block, size, secret.data(), secret.size()) != nullptr) { watch.found[i] = true; if (std::getenv("HEAP_WATCH_TRAP")) __builtin_trap(); }
  }
  watch.scanning = false;
}

void* allocate(std::size_t size) {
  // A request for zero bytes asks malloc for one, so new still returns a distinct block.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  scanBeforeFree(block);
  std::free(block);
}

}  // namespace

HeapWatch::HeapWatch(std::initializer_list<std::string_view> secrets) : secrets_(secrets.begin(), secrets.end()) {
  if (secrets_.size() > kMaxSecrets) throw std::invalid_argument("too many watched texts");
  for (const auto& s : secrets_) {
    if (s.size() < 8) throw std::invalid_argument("a watched text needs at least 8 bytes");
  }
  if (watch.armed) throw std::logic_error("one HeapWatch per thread at a time");
  watch = Watch{};
  watch.count = secrets_.size();
  watch.secrets = secrets_.data();
  watch.armed = true;
}

HeapWatch::~HeapWatch() { watch = Watch{}; }

std::vector<std::string> HeapWatch::finish() {
  bool found[kMaxSecrets];
  // The flags are copied out and the watch disarmed before the result is built, since the result
  // holds copies of the texts and its own frees would otherwise match them.
  std::memcpy(found, watch.found, sizeof found);
  watch = Watch{};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    if (found[i]) out.push_back(secrets_[i]);
  }
  return out;
}

}  // namespace velmora::testing

// The replacements: malloc and free underneath, with the scan in between.
void* operator new(std::size_t size) { return velmora::testing::allocate(size); }
void* operator new[](std::size_t size) { return velmora::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { velmora::testing::release(block); }
void operator delete[](void* block) noexcept { velmora::testing::release(block); }
void operator delete(void* block, std::size_t) noexcept { velmora::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { velmora::testing::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { velmora::testing::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { velmora::testing::release(block); }
