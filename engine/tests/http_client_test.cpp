// The HTTP stack under the chat client: proxy variables and connection reuse.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/chat_turn.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using namespace testing;  // chat_turn, scripted_http_server, sse

TEST(HttpClient, UsesTheUpperCaseProxyVariableAndKeepsConnectionsAlive) {
  ScriptedHttpServer proxy;
  proxy.push(ScriptedReply::sse({content_chunk("via proxy")}));
  proxy.push(ScriptedReply::sse({content_chunk("again")}));
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto client = make_client("http://llm.invalid/v1/chat/completions");
  auto first = run_turn(client);
  auto second = run_turn(client);
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error().display();
  EXPECT_EQ(first.outcome->content, "via proxy");
  ASSERT_TRUE(second.outcome.ok());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://llm.invalid/v1/chat/completions");  // absolute form: sent to a proxy
  EXPECT_EQ(proxy.connections_accepted(), 1u);
}

TEST(HttpClient, RefusesHeaderValuesThatWouldStartAnotherHeader) {
  ScriptedHttpServer server;
  HttpRequest request;
  request.url = server.url();
  request.headers.emplace_back("Authorization", "Bearer k\r\nX-Injected: yes");
  auto client = HttpClient::create().value();
  auto sent = test_runtime().block_on(client.send(request));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "error sending request for url (" + server.url() + "): header 'Authorization' holds a line break or NUL");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane
