/*
 * Lets transfer tests run without a network: a test queues answers, runs the code and then
 * inspects the recorded requests and close flags. A response owns its answer but writes its close
 * flag into the transport, so the transport must outlive it. The lock covers only send, so the
 * public containers should be touched while no send is running.
 */
#pragma once

// A scripted hop transport: each send pops the next answer and records the request.

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/transfers/hop_transport.h"
#include "app/transfers/transfer_types.h"

namespace velko::transfers::testing {

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool network = false;                  // answer "over a network stream"
  std::optional<std::string> peer;       // its peer address
  std::size_t fail_after = std::string::npos;  // a broken connection after so many body bytes
  std::function<void()> on_read;         // runs before each body read
};

class FakeResponse final : public HopResponse {
 public:
  explicit FakeResponse(FakeAnswer answer, bool* closed) : _answer(std::move(answer)), _closed(closed) {}
  int status() const override { return _answer.status; }
  // Names match without regard to case, and repeated headers are joined with ", " in their listed
  // order. A missing header gives an empty string.
  std::string header(std::string_view name) const override {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::string joined;
    bool found = false;
    for (const auto& [k, v] : _answer.headers) {
      if (lower(k) != lower(std::string(name))) continue;
      if (found) joined += ", ";
      joined += v;
      found = true;
    }
    return joined;
  }
  bool has_network_stream() const override { return _answer.network; }
  std::optional<std::string> peer_address() const override { return _answer.peer; }
  // Zero bytes mean the end of the body. With a 10-byte body, fail_after 4 and an 8-byte buffer,
  // the first read gives 4 bytes and the second throws.
  std::size_t read(std::span<std::uint8_t> buffer) override {
    if (_answer.on_read) _answer.on_read();
    if (_pos >= _answer.fail_after) throw TransportError(false);
    std::size_t limit = std::min(_answer.body.size(), _answer.fail_after);
    std::size_t n = std::min(buffer.size(), limit - std::min(limit, _pos));
    // Reached when fail_after lies beyond the body: the connection then breaks at the end instead
    // of finishing normally.
    if (n == 0 && _answer.fail_after != std::string::npos) throw TransportError(false);
    std::memcpy(buffer.data(), _answer.body.data() + _pos, n);
    _pos += n;
    return n;
  }
  void close() override {
    if (_closed) *_closed = true;
  }

 private:
  FakeAnswer _answer;
  bool* _closed;
  std::size_t _pos = 0;
};

class FakeTransport final : public HopTransport {
 public:
  std::unique_ptr<HopResponse> send(const HopRequest& request) override {
    std::lock_guard lock(_mutex);
    // Recorded before the queue is checked, so a send that finds no answer is still counted.
    requests.push_back(request);
    if (answers.empty()) throw TransportError(false);
    FakeAnswer answer = answers.front();
    answers.pop_front();
    // Each flag has its own allocation, so its address stays valid when the vector grows.
    closed.push_back(std::make_unique<bool>(false));
    return std::make_unique<FakeResponse>(std::move(answer), closed.back().get());
  }

  // Unlike the response lookup this one is case-sensitive and returns the first match.
  std::string header_of(std::size_t index, const std::string& name) const {
    for (const auto& [k, v] : requests.at(index).headers) {
      if (k == name) return v;
    }
    return "<missing>";
  }

  std::deque<FakeAnswer> answers;
  std::vector<HopRequest> requests;
  std::vector<std::unique_ptr<bool>> closed;

 private:
  std::mutex _mutex;
};

}  // namespace velko::transfers::testing
