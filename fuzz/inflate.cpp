// Inflates arbitrary bytes as permessage-deflate payloads, and checks that whatever is deflated
// inflates back unchanged, with and without context takeover.
#include <velmora/websocket/ws_compression.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 2) return 0;
  // Window bits run from 9 to 15; for example data[0] = 0x85 gives 133 % 7 = 0, so 9 bits, and its
  // set high bit turns context takeover off.
  const int bits = 9 + data[0] % 7;
  const bool takeover = (data[0] & 0x80) == 0;
  // The split is capped at the body length, so both chunks stay in range; with a one-byte body and
  // data[1] = 200, cut is 1.
  const std::size_t cut = std::min<std::size_t>(data[1], size - 2);
  data += 2;
  size -= 2;
  const std::string bitsText = std::to_string(bits);
  const std::string flags = takeover ? "" : "; client_no_context_takeover; server_no_context_takeover";

  WSCompression receiver;
  receiver.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=" + bitsText + flags}});
  receiver.setMaxMessageSize(1 << 20);
  auto first = receiver.decompress({data, cut}, false);
  auto second = receiver.decompress({data + cut, size - cut}, true);
  // Output from either chunk beyond the 1 MiB limit plus 8192 bytes of slack ends the run.
  if ((first && first->size() > (1u << 20) + 8192) || (second && second->size() > (1u << 20) + 8192)) std::abort();

  WSCompression sender;
  // The sender is configured as the client and the peer as the server, with the same bits and
  // flags, so every deflated part must inflate on the peer.
  sender.load({{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=" + bitsText + flags}});
  WSCompression peer;
  peer.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=" + bitsText + flags}});
  // With takeover on, the second round runs against the windows that the first round left behind.
  for (int round = 0; round < 2; ++round) {
    for (auto part : {std::span<const std::uint8_t>(data, cut), std::span<const std::uint8_t>(data + cut, size - cut)}) {
      auto deflated = sender.compress(part);
      if (!deflated) std::abort();
      auto inflated = peer.decompress(*deflated, true);
      if (!inflated || !std::equal(inflated->begin(), inflated->end(), part.begin(), part.end())) std::abort();
    }
  }
  return 0;
}
