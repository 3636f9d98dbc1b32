#pragma once

#include <velmora/websocket/transport.hpp>
#include <velmora/websocket/websocket.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::tool {

// How a client connects: the options echo-client, connect and bench share.
struct ClientOptions {
  std::string url;
  bool deflate = false;
  std::string engine = "own";        // own | native
  std::string transport = "tcp";     // tcp | stream (own engine only)
  std::vector<std::string> caFiles;  // extra trust anchors (PEM)
  std::vector<std::string> pins;     // public-key pins (Base64 SHA-256 of the SPKI)
  std::optional<std::string> proxy;  // HOST:PORT
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::uint64_t> maxMessageSize;
};

// A WebSocket built from the options, delivering events inline. Throws std::runtime_error with a
// message for the user on bad options; `warnings` gets notes about ignored ones.
std::shared_ptr<WebSocket> makeClient(const ClientOptions& options, std::ostream& warnings);

// Text for an error carried in an event.
std::string describe(const std::exception_ptr& error);

struct BenchOptions {
  ClientOptions client;
  std::size_t size = 16;
  std::size_t count = 1000;
  bool binary = false;
  std::size_t connections = 1;
  std::size_t pipeline = 1;
  double timeoutSeconds = 120;
};

struct BenchResult {
  double msgsPerSecond = 0;
  std::uint64_t errors = 0;
  double p50us = 0;
  double p99us = 0;
  std::uint64_t echoed = 0;
};

// Round trips against an echo server: `count` messages spread over the connections, each with at
// most `pipeline` in flight; every echo is compared with what was sent.
BenchResult runBench(const BenchOptions& options, std::ostream& log);
std::string toJSON(const BenchResult& result);

}  // namespace velmora::tool
