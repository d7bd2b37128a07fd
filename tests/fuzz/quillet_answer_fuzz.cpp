// The quillet answer readers: whatever an agent sends, read by the real clients over a socket
// pair whose other end plays the agent. The first byte picks the reader (a plain answer decoded
// into one of the answer types, or a streamed answer whose messages are decoded the way package
// transactions and followed journals decode them), the second the longest line accepted (short,
// so that the line limit is reached; a plain answer may hold four such lines' worth of bytes);
// the rest is the answer, after which the agent closes.
//
// Besides not crashing: an answer that has ended is never reported as the agent's silence, no
// returned line holds a line feed or is longer than the limit, a status text is one word, and an
// empty message is never handed on.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "background/sysinfo_payload.h"
#include "database/packages.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "protocol/client.h"
#include "protocol/context.h"
#include "protocol/messages.h"
#include "protocol/streaming_client.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;

void Rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// The agent's side of a socket pair: the whole answer is written and the sending side closed
// before the client starts; the client's request lands in the socket's buffer unread.
class AgentPair {
 public:
  AgentPair(asio::io_context& io, std::string_view answer) : client(io) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    agent_ = fds[1];
    for (std::size_t written = 0; written < answer.size();) {
      ssize_t n = ::write(agent_, answer.data() + written, answer.size() - written);
      FUZZ_CHECK(n > 0);
      written += static_cast<std::size_t>(n);
    }
    ::shutdown(agent_, SHUT_WR);
    client.assign(asio::ip::tcp::v4(), fds[0]);
  }
  ~AgentPair() { ::close(agent_); }
  AgentPair(const AgentPair&) = delete;
  AgentPair& operator=(const AgentPair&) = delete;

  asio::ip::tcp::socket client;

 private:
  int agent_ = -1;
};

protocol::AgentEndpoint Endpoint(std::size_t max_line) {
  protocol::AgentEndpoint endpoint{"127.0.0.1", 4000, "token"};
  endpoint.limits.silence = std::chrono::seconds(30);
  endpoint.limits.max_line = max_line;
  endpoint.limits.max_answer = 4 * max_line;
  return endpoint;
}

template <class T>
asio::awaitable<void> ReadPlainAnswer(protocol::Client<T>& client) {
  util::Result<protocol::Response<T>> response =
      co_await client.SendRequest(protocol::MakeRequest("SYSINFO", "LIST", "V3"));
  if (!response) {
    FUZZ_CHECK(!response.error().IsNetwork());
    co_return;
  }
  // "204 " stands for an answer without a (short enough) first line; any other text is one word.
  const std::string& text = response->StatusText;
  if (response->StatusCode == protocol::StatusCodeSuccess && text == "204 ") co_return;
  FUZZ_CHECK(text.find('\n') == std::string::npos && text.find(' ') == std::string::npos);
}

template <class T>
void ReadPlain(asio::io_context& io, std::size_t max_line, std::string_view answer) {
  AgentPair pair(io, answer);
  protocol::Client<T> client(Endpoint(max_line), std::move(pair.client));
  asio::co_spawn(io, ReadPlainAnswer(client), Rethrow);
  io.restart();
  io.run();
}

asio::awaitable<void> ProduceMessages(protocol::StreamingClient& client, protocol::MessageChannel& messages,
                                      protocol::Context& ctx, protocol::StreamPauses pauses) {
  util::Status status =
      co_await client.SendStreamingRequest(protocol::MakeRequest("PKGS", "UPGRADE", "V2"), messages, ctx, pauses);
  FUZZ_CHECK(status || !status.error().IsNetwork());
  messages.close();
}

// Takes every message and decodes it as its consumer does.
template <class Message>
asio::awaitable<void> ConsumeMessages(protocol::MessageChannel& messages, std::size_t max_line) {
  for (;;) {
    auto [ec, message] = co_await messages.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    FUZZ_CHECK(!message.empty() && message.size() <= max_line && message.find('\n') == std::string::npos);
    (void)util::ParseJson<Message>(message);
  }
}

template <class Message>
void ReadStreamed(asio::io_context& io, std::size_t max_line, std::string_view answer, protocol::StreamPauses pauses) {
  AgentPair pair(io, answer);
  protocol::StreamingClient client(Endpoint(max_line), std::move(pair.client));
  protocol::MessageChannel messages(io);
  protocol::Context ctx(io.get_executor());
  asio::co_spawn(io, ProduceMessages(client, messages, ctx, pauses), Rethrow);
  asio::co_spawn(io, ConsumeMessages<Message>(messages, max_line), Rethrow);
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  FuzzInput input(data, size);
  const std::uint8_t reader = input.Byte();
  const std::size_t max_line = 1 + input.Byte();
  const std::string_view answer = input.Rest();
  switch (reader % 7) {
    case 0: ReadPlain<boost::json::value>(io, max_line, answer); break;
    case 1: ReadPlain<std::vector<database::Package>>(io, max_line, answer); break;
    case 2: ReadPlain<std::vector<protocol::SystemdUnit>>(io, max_line, answer); break;
    case 3: ReadPlain<std::vector<protocol::JournalEntry>>(io, max_line, answer); break;
    case 4: ReadPlain<background::sysinfo::SystemInformation>(io, max_line, answer); break;
    case 5: ReadStreamed<protocol::StreamedLogMessage>(io, max_line, answer, protocol::StreamPauses::Limited); break;
    case 6: ReadStreamed<protocol::JournalEntry>(io, max_line, answer, protocol::StreamPauses::Unlimited); break;
  }
  return 0;
}
