#include <velmora/websocket/ws_compression.hpp>

#include <algorithm>
#include <charconv>

namespace velmora {
namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::uint8_t kStrippedTail[4] = {0x00, 0x00, 0xFF, 0xFF};

WSError compressionError(const char* message) { return WSError(ErrorType::compressionError, message, 0); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

std::optional<int> windowValue(std::string_view part) {
  const auto value = trim(part.substr(part.find('=') + 1));
  int bits = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return bits;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---- Decompressor ----

Decompressor::Decompressor(Key, int windowBits) : windowBits_(windowBits) { initialize(); }

Decompressor::~Decompressor() { teardown(); }

std::unique_ptr<Decompressor> Decompressor::make(int windowBits) {
  auto d = std::make_unique<Decompressor>(Key{}, windowBits);
  if (!d->inflateInitialized_) return nullptr;
  return d;
}

void Decompressor::initialize() {
  strm_ = z_stream{};
  if (inflateInit2(&strm_, -windowBits_) == Z_OK) inflateInitialized_ = true;
}

void Decompressor::teardown() {
  if (inflateInitialized_ && inflateEnd(&strm_) == Z_OK) inflateInitialized_ = false;
}

void Decompressor::reset() {
  teardown();
  initialize();
  if (!inflateInitialized_) throw compressionError("Error for decompressor on reset");
}

void Decompressor::feed(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t maxOutput) {
  if (!inflateInitialized_ || data.size() > std::numeric_limits<uInt>::max()) {
    throw compressionError("Error on decompressing");
  }
  strm_.next_in = const_cast<Bytef*>(data.data());
  strm_.avail_in = static_cast<uInt>(data.size());
  int result;
  while (true) {
    strm_.next_out = buffer_.data();
    strm_.avail_out = kChunk;
    result = inflate(&strm_, Z_NO_FLUSH);
    out.insert(out.end(), buffer_.data(), buffer_.data() + (kChunk - strm_.avail_out));
    if (out.size() > maxOutput) return;
    if (result == Z_STREAM_END) {
      // A sender may end a message with a final block instead of a sync flush; the next bytes
      // then start a new stream that may still refer back into this one's window.
      std::vector<Bytef> window(std::size_t{1} << 15);
      uInt windowLength = static_cast<uInt>(window.size());
      if (inflateGetDictionary(&strm_, window.data(), &windowLength) != Z_OK || inflateReset(&strm_) != Z_OK ||
          inflateSetDictionary(&strm_, window.data(), windowLength) != Z_OK) {
        throw compressionError("Error on decompressing");
      }
      if (strm_.avail_in == 0) return;
      continue;
    }
    if (result == Z_OK && strm_.avail_out == 0) continue;
    break;
  }
  const bool accepted = (result == Z_OK && strm_.avail_out > 0) || (result == Z_BUF_ERROR && strm_.avail_out == kChunk);
  if (!accepted) throw compressionError("Error on decompressing");
}

std::vector<std::uint8_t> Decompressor::decompress(std::span<const std::uint8_t> data, bool finish,
                                                   std::size_t maxOutput) {
  std::vector<std::uint8_t> out;
  feed(data, out, maxOutput);
  if (finish && out.size() <= maxOutput) feed(kStrippedTail, out, maxOutput);
  return out;
}

// ---- Compressor ----

Compressor::Compressor(Key, int windowBits) : windowBits_(windowBits) { initialize(); }

Compressor::~Compressor() { teardown(); }

std::unique_ptr<Compressor> Compressor::make(int windowBits) {
  auto c = std::make_unique<Compressor>(Key{}, windowBits);
  if (!c->deflateInitialized_) return nullptr;
  return c;
}

void Compressor::initialize() {
  strm_ = z_stream{};
  if (deflateInit2(&strm_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits_, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    deflateInitialized_ = true;
  }
}

void Compressor::teardown() {
  // deflateEnd reports Z_DATA_ERROR when a stream is freed mid-message; it is freed all the same.
  if (deflateInitialized_) {
    deflateEnd(&strm_);
    deflateInitialized_ = false;
  }
}

void Compressor::reset() {
  teardown();
  initialize();
  if (!deflateInitialized_) throw compressionError("Error for compressor on reset");
}

std::vector<std::uint8_t> Compressor::compress(std::span<const std::uint8_t> data) {
  if (!deflateInitialized_ || data.size() > std::numeric_limits<uInt>::max()) {
    throw compressionError("Error on compressing");
  }
  std::vector<std::uint8_t> out;
  strm_.next_in = const_cast<Bytef*>(data.data());
  strm_.avail_in = static_cast<uInt>(data.size());
  int result;
  do {
    strm_.next_out = buffer_.data();
    strm_.avail_out = kChunk;
    result = deflate(&strm_, Z_SYNC_FLUSH);
    out.insert(out.end(), buffer_.data(), buffer_.data() + (kChunk - strm_.avail_out));
  } while (result == Z_OK && strm_.avail_out == 0);
  const bool accepted = (result == Z_OK && strm_.avail_out > 0) || (result == Z_BUF_ERROR && strm_.avail_out == kChunk);
  if (!accepted) throw compressionError("Error on compressing");
  if (out.size() >= 4 && std::equal(out.end() - 4, out.end(), std::begin(kStrippedTail))) out.resize(out.size() - 4);
  // An empty message after an earlier flush makes deflate emit nothing at all; the receiver
  // would then read the appended tail as the start of a block and lose the stream. One empty
  // block header byte is the empty message's proper form.
  if (out.empty()) out.push_back(0x00);
  return out;
}

// ---- WSCompression ----

void WSCompression::load(const std::map<std::string, std::string>& headers) {
  const auto found = headers.find(std::string(headerWSExtensionName));
  if (found == headers.end()) return;
  decompressorTakeOver_ = false;
  compressorTakeOver_ = false;
  std::string_view rest = found->second;
  while (true) {
    const auto semicolon = rest.find(';');
    const auto part = trim(rest.substr(0, semicolon));
    if (startsWith(part, "server_max_window_bits=")) {
      if (auto bits = windowValue(part)) decompressor_ = Decompressor::make(*bits);
    } else if (startsWith(part, "client_max_window_bits=")) {
      if (auto bits = windowValue(part)) compressor_ = Compressor::make(*bits);
    } else if (part == "client_no_context_takeover") {
      compressorTakeOver_ = true;
    } else if (part == "server_no_context_takeover") {
      decompressorTakeOver_ = true;
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<std::vector<std::uint8_t>> WSCompression::decompress(std::span<const std::uint8_t> data, bool isFinal) {
  if (!decompressor_) return std::nullopt;
  try {
    const std::uint64_t budget = maxMessageSize_ > inflatedThisMessage_ ? maxMessageSize_ - inflatedThisMessage_ : 0;
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
    auto out = decompressor_->decompress(data, isFinal, limit);
    if (out.size() > limit) {
      // The message is refused; what is left of it must not be inflated against this window.
      inflatedThisMessage_ = 0;
      decompressor_->reset();
      return out;
    }
    inflatedThisMessage_ += out.size();
    if (isFinal) {
      inflatedThisMessage_ = 0;
      // Without context takeover the window goes after each message, not after each frame:
      // the frames of one fragmented message share one stream.
      if (decompressorTakeOver_) decompressor_->reset();
    }
    return out;
  } catch (const WSError&) {
    if (isFinal) inflatedThisMessage_ = 0;
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> WSCompression::compress(std::span<const std::uint8_t> data) {
  if (!compressor_) return std::nullopt;
  try {
    auto out = compressor_->compress(data);
    if (compressorTakeOver_) compressor_->reset();
    return out;
  } catch (const WSError&) {
    return std::nullopt;
  }
}

}  // namespace velmora
