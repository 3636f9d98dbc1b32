#pragma once

#include <velmora/websocket/asio_transport.hpp>

namespace velmora {

// The stream transport: reads of at most 4096 bytes, an opening bounded by exactly the timeout
// given, writes that complete once every byte is out. disconnect() sends no event. The stream
// configuration runs before anything is opened and may set a proxy, TLS and socket options.
class FoundationTransport final : public AsioTransport {
public:
  static constexpr std::size_t kReadSize = 4096;
  using StreamConfiguration = std::function<void(StreamSettings&)>;

  static std::shared_ptr<FoundationTransport> create(StreamConfiguration streamConfiguration = {});

  explicit FoundationTransport(StreamConfiguration streamConfiguration);

protected:
  std::exception_ptr errorFor(Failure failure, const boost::system::error_code& cause) const override;
  double effectiveTimeout(double seconds) const override;
  bool announcesDisconnect() const override { return false; }
  void prepare(StreamSettings& settings) override {
    if (onConnect_) onConnect_(settings);
  }

private:
  StreamConfiguration onConnect_;
};

}  // namespace velmora
