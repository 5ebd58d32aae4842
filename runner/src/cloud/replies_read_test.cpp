#include "cloud/replies_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "platform/coro_test_util.h"

namespace korvel::cloud {
namespace replies_read_test {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Answers one HTTP request on 127.0.0.1 with a fixed reply (head and body
// bytes as given), then closes the connection.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/poll";
  }

 private:
  void serve() {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) return;
    asio::write(socket, asio::buffer(reply_), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::thread thread_;
};

std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<Result<PollResponse>> poll_once(http::Client client, std::string url) {
  auto exchange = co_await client.open(http::Request::get(std::move(url)));
  if (!exchange.ok()) co_return Err(exchange.error());
  co_return co_await read_poll_response_json(std::move(*exchange));
}

class RepliesReadTest : public ::testing::Test {
 protected:
  Result<PollResponse> poll(const std::string& reply, http::ClientOptions options = {}) {
    OneShotServer server(reply);
    auto client = http::Client::create(runner_.executor(), std::move(options));
    if (!client.ok()) return Err(client.error());
    return runner_.run(poll_once(*client, server.url()));
  }

  platform::testing::CoroRunner runner_;
};

TEST_F(RepliesReadTest, ReadsTheWholeBody) {
  auto r = poll(ok_reply(R"({"messages":[{"stream_id":"1-0","body":{"type":"ping"}}]})"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].stream_id, "1-0");
}

TEST_F(RepliesReadTest, ABodyThatIsNotTheRecordIsADecodeError) {
  auto r = poll(ok_reply(R"({"messages":null})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReplyDecodeError);
  EXPECT_THAT(r.error().full(), HasSubstr("invalid type: null, expected a sequence"));
}

TEST_F(RepliesReadTest, ABrokenBodyGivesTheClientsError) {
  // The head promises more than arrives before the connection closes.
  auto r =
      poll("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"messages\":");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), kReplyDecodeError);
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(RepliesReadTest, CapsTheBodyWhateverTheClientAllows) {
  std::string body = R"({"messages":[],"pad":")" + std::string(kMaxReplyBodyBytes, 'x') + "\"}";
  http::ClientOptions options;
  options.max_body_bytes = http::kNoBodyLimit;
  auto r = poll(ok_reply(body), options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReplyDecodeError);
  EXPECT_THAT(r.error().full(), HasSubstr("exceeds the limit of 16777216 bytes"));
}

}  // namespace replies_read_test
}  // namespace korvel::cloud
