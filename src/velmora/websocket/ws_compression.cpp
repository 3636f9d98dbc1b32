#include <velmora/websocket/ws_compression.hpp>

#include <velmora/websocket/http_headers.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::size_t kMinInflateGrow = 1024;
// Output is sized and inflated this much at a time: small enough to stay in the second-level
// cache between being zeroed and being written, large enough that zlib's copy of the last 32 KiB
// into its window after each call stays a small share.
constexpr std::size_t kInflatePiece = 256 * 1024;
constexpr std::size_t kSmallPayload = 2048;
constexpr std::uint8_t kStrippedTail[4] = {0x00, 0x00, 0xFF, 0xFF};

WSError compressionError(const char* message) { return WSError(ErrorType::compressionError, message, 0); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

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
  // Reset in place keeps the stream's state and window allocations for the next message.
  if (inflateInitialized_ && inflateReset(&strm_) == Z_OK) return;
  teardown();
  initialize();
  if (!inflateInitialized_) throw compressionError("Error for decompressor on reset");
}

// Inflates straight into the caller's buffer, so that a message is written once, where it is
// kept. Growing a vector zeroes what it adds; the buffer is therefore reserved ahead at the size
// expected (reserving touches no memory) but sized a piece at a time, each piece zeroed just
// before inflate overwrites it, while it is still in cache. Zeroing the whole expected size at
// once would cost a pass over memory as long as the inflation itself (for data that was stored
// rather than compressed, the inflation is no more than a copy).
void Decompressor::feed(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t maxSize) {
  if (!inflateInitialized_ || data.size() > std::numeric_limits<uInt>::max()) {
    throw compressionError("Error on decompressing");
  }
  std::size_t used = out.size();
  const std::size_t start = used;
  struct Trim {
    std::vector<std::uint8_t>& out;
    std::size_t& used;
    ~Trim() { out.resize(used); }
  } trim{out, used};
  strm_.next_in = const_cast<Bytef*>(data.data());
  strm_.avail_in = static_cast<uInt>(data.size());
  while (used <= maxSize) {
    if (out.size() == used) {
      // What the rest of the input should yield at the ratio seen so far; before any output, a
      // guess low enough that stored (incompressible) data does not reserve far too much, as the
      // geometric growth below covers a guess that was too low.
      const std::size_t consumed = data.size() - strm_.avail_in;
      const std::size_t produced = used - start;
      const std::size_t expected = consumed > 0 && produced > 0
                                       ? static_cast<std::size_t>(static_cast<double>(strm_.avail_in) * produced / consumed)
                                       : std::size_t{strm_.avail_in} * 2;
      // One byte past the limit is enough to show the limit was broken.
      const std::size_t allowed = maxSize - used;
      const std::size_t most = allowed == SIZE_MAX ? allowed : allowed + 1;
      const std::size_t piece = std::min<std::size_t>(
          {std::max<std::size_t>({kMinInflateGrow, expected + expected / 8}), kInflatePiece, most,
           std::numeric_limits<uInt>::max()});
      if (out.capacity() < used + piece) {
        // Bounded, as a tiny input may claim a vast ratio; past that the growth is geometric.
        constexpr std::size_t kMostReservedAhead = 64 * 1024 * 1024;
        const std::size_t wanted = used + std::min({expected + expected / 8, most, kMostReservedAhead});
        out.reserve(std::max({used + piece, wanted, out.capacity() + out.capacity() / 2}));
      }
      out.resize(used + piece);
    }
    const auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
    strm_.next_out = out.data() + used;
    strm_.avail_out = room;
    const int result = inflate(&strm_, Z_NO_FLUSH);
    used += room - strm_.avail_out;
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
    // With output room left, inflate stops only when it has taken all the input.
    if ((result == Z_OK || result == Z_BUF_ERROR) && strm_.avail_in == 0) return;
    throw compressionError("Error on decompressing");
  }
}

void Decompressor::decompressInto(std::span<const std::uint8_t> data, bool finish, std::vector<std::uint8_t>& out,
                                  std::size_t maxSize) {
  if (finish && data.size() <= kSmallPayload) {
    // A short final payload and its tail go to inflate in one call: for small messages the
    // second call would be a noticeable share of the work.
    std::uint8_t joined[kSmallPayload + sizeof kStrippedTail];
    if (!data.empty()) std::memcpy(joined, data.data(), data.size());
    std::memcpy(joined + data.size(), kStrippedTail, sizeof kStrippedTail);
    feed(std::span<const std::uint8_t>(joined, data.size() + sizeof kStrippedTail), out, maxSize);
    return;
  }
  feed(data, out, maxSize);
  if (finish && out.size() <= maxSize) feed(kStrippedTail, out, maxSize);
}

std::vector<std::uint8_t> Decompressor::decompress(std::span<const std::uint8_t> data, bool finish,
                                                   std::size_t maxOutput) {
  std::vector<std::uint8_t> out;
  decompressInto(data, finish, out, maxOutput);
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
  if (deflateInitialized_ && deflateReset(&strm_) == Z_OK) return;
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

namespace {

enum class Parameter { serverNoContextTakeover, clientNoContextTakeover, serverMaxWindowBits, clientMaxWindowBits };

// One extension offer or answer: "permessage-deflate" and its parameters, each known, given once
// and well formed. A window value is a plain decimal 8..15 without leading zeros (unquoted first
// when sent as a quoted string); `bareClientWindow` marks client_max_window_bits without a value.
struct DeflateParameters {
  bool serverNoContextTakeover = false;
  bool clientNoContextTakeover = false;
  std::optional<int> serverMaxWindowBits;
  std::optional<int> clientMaxWindowBits;
  bool bareClientWindow = false;
  bool bareServerWindow = false;
};

std::optional<int> windowBitsValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty() || value.size() > 2 || value.front() == '0') return std::nullopt;
  int bits = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
  if (ec != std::errc() || end != value.data() + value.size() || bits < 8 || bits > 15) return std::nullopt;
  return bits;
}

std::optional<DeflateParameters> parseExtension(std::string_view extension) {
  const auto semicolon = extension.find(';');
  if (!equalsIgnoringCase(trim(extension.substr(0, semicolon)), "permessage-deflate")) return std::nullopt;
  DeflateParameters parameters;
  bool seen[4] = {};
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : extension.substr(semicolon + 1);
  while (semicolon != std::string_view::npos) {
    const auto next = rest.find(';');
    const auto part = rest.substr(0, next);
    const auto equals = part.find('=');
    const auto name = trim(part.substr(0, equals));
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? trim(part.substr(equals + 1)) : std::string_view{};
    Parameter which;
    if (equalsIgnoringCase(name, "server_no_context_takeover")) {
      which = Parameter::serverNoContextTakeover;
    } else if (equalsIgnoringCase(name, "client_no_context_takeover")) {
      which = Parameter::clientNoContextTakeover;
    } else if (equalsIgnoringCase(name, "server_max_window_bits")) {
      which = Parameter::serverMaxWindowBits;
    } else if (equalsIgnoringCase(name, "client_max_window_bits")) {
      which = Parameter::clientMaxWindowBits;
    } else {
      return std::nullopt;
    }
    if (seen[static_cast<int>(which)]) return std::nullopt;
    seen[static_cast<int>(which)] = true;
    switch (which) {
      case Parameter::serverNoContextTakeover:
      case Parameter::clientNoContextTakeover:
        if (hasValue) return std::nullopt;
        (which == Parameter::serverNoContextTakeover ? parameters.serverNoContextTakeover
                                                     : parameters.clientNoContextTakeover) = true;
        break;
      case Parameter::serverMaxWindowBits:
      case Parameter::clientMaxWindowBits: {
        auto& bits = which == Parameter::serverMaxWindowBits ? parameters.serverMaxWindowBits
                                                             : parameters.clientMaxWindowBits;
        if (!hasValue) {
          (which == Parameter::serverMaxWindowBits ? parameters.bareServerWindow : parameters.bareClientWindow) = true;
          break;
        }
        bits = windowBitsValue(value);
        if (!bits) return std::nullopt;
        break;
      }
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return parameters;
}

// A deflater whose back references stay within a peer's window of 2^bits bytes, or none when
// zlib cannot promise that. zlib documents that raw deflate does not support an 8-bit window
// (it refuses it, and its own substitute is a 512-byte window, which a 256-byte inflater need
// not hold). RFC 7692 lets either side send any message uncompressed, so with a limit of 8 the
// connection keeps permessage-deflate for what it receives and sends its own messages plain.
std::unique_ptr<Compressor> deflaterWithin(int bits) {
  if (bits < 9) return nullptr;
  return Compressor::make(bits);
}

// The comma-separated elements of an extensions field, empty ones skipped.
std::vector<std::string_view> extensionList(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = value.find(',');
    const auto element = trim(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool CompressionHandler::decompressInto(std::span<const std::uint8_t> data, bool isFinal,
                                        std::vector<std::uint8_t>& message, std::uint64_t maxSize) {
  auto inflated = decompress(data, isFinal);
  if (!inflated) return false;
  appendWithinLimit(message, *inflated, maxSize);
  return true;
}

void WSCompression::reset() {
  decompressor_.reset();
  compressor_.reset();
  decompressorTakeOver_ = false;
  compressorTakeOver_ = false;
  negotiation_ = CompressionNegotiation::none;
  inflatedThisMessage_ = 0;
}

void WSCompression::load(const std::map<std::string, std::string>& headers) {
  reset();
  const std::string* value = findHeader(headers, headerWSExtensionName);
  if (!value) return;
  const auto extensions = extensionList(*value);
  if (extensions.empty()) return;
  negotiation_ = CompressionNegotiation::invalid;
  // We offer one extension, so the answer can hold at most that one.
  if (extensions.size() != 1) return;
  const auto parameters = parseExtension(extensions.front());
  // RFC 7692 section 7.1.2.1: a server's server_max_window_bits always carries a value.
  if (!parameters || parameters->bareServerWindow) return;
  decompressor_ = Decompressor::make(parameters->serverMaxWindowBits.value_or(15));
  if (!decompressor_) return;
  compressor_ = deflaterWithin(parameters->clientMaxWindowBits.value_or(15));
  decompressorTakeOver_ = parameters->serverNoContextTakeover;
  compressorTakeOver_ = parameters->clientNoContextTakeover;
  negotiation_ = CompressionNegotiation::accepted;
}

std::optional<std::string> WSCompression::acceptOffer(const std::map<std::string, std::string>& requestHeaders) {
  reset();
  const std::string* value = findHeader(requestHeaders, headerWSExtensionName);
  if (!value) return std::nullopt;
  for (const auto extension : extensionList(*value)) {
    const auto offer = parseExtension(extension);
    // A client's server_max_window_bits, when present, names its limit (RFC 7692 section 7.1.2.1).
    if (!offer || offer->bareServerWindow) continue;
    const int inflateBits = offer->clientMaxWindowBits.value_or(15);
    auto deflater = deflaterWithin(offer->serverMaxWindowBits.value_or(15));
    auto inflater = Decompressor::make(inflateBits);
    if (!inflater) continue;
    std::string answer = "permessage-deflate";
    if (offer->serverNoContextTakeover) answer += "; server_no_context_takeover";
    if (offer->clientNoContextTakeover) answer += "; client_no_context_takeover";
    if (offer->serverMaxWindowBits) answer += "; server_max_window_bits=" + std::to_string(*offer->serverMaxWindowBits);
    if (offer->clientMaxWindowBits) answer += "; client_max_window_bits=" + std::to_string(*offer->clientMaxWindowBits);
    compressor_ = std::move(deflater);
    decompressor_ = std::move(inflater);
    compressorTakeOver_ = offer->serverNoContextTakeover;
    decompressorTakeOver_ = offer->clientNoContextTakeover;
    negotiation_ = CompressionNegotiation::accepted;
    return answer;
  }
  return std::nullopt;
}

bool WSCompression::decompressInto(std::span<const std::uint8_t> data, bool isFinal,
                                   std::vector<std::uint8_t>& message, std::uint64_t maxSize) {
  if (!decompressor_) return false;
  try {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(maxSize, std::numeric_limits<std::size_t>::max()));
    decompressor_->decompressInto(data, isFinal, message, limit);
    if (message.size() > limit) {
      // The message is refused; what is left of it must not be inflated against this window.
      decompressor_->reset();
    } else if (isFinal && decompressorTakeOver_) {
      // Without context takeover the window goes after each message, not after each frame:
      // the frames of one fragmented message share one stream.
      decompressor_->reset();
    }
    return true;
  } catch (const WSError&) {
    // The stream is out of step with the peer's; a fresh one at least fails cleanly again.
    try {
      decompressor_->reset();
    } catch (const WSError&) {
    }
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> WSCompression::decompress(std::span<const std::uint8_t> data, bool isFinal) {
  if (!decompressor_) return std::nullopt;
  const std::uint64_t budget = maxMessageSize_ > inflatedThisMessage_ ? maxMessageSize_ - inflatedThisMessage_ : 0;
  std::vector<std::uint8_t> out;
  if (!decompressInto(data, isFinal, out, budget)) {
    inflatedThisMessage_ = 0;
    return std::nullopt;
  }
  inflatedThisMessage_ = out.size() > budget || isFinal ? 0 : inflatedThisMessage_ + out.size();
  return out;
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
