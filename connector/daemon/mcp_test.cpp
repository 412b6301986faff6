/*
 * Exercises the MCP line loop end to end. serve writes the input to a file in a temporary
 * directory, runs serveMCP from that file into another, and returns the status with the exact
 * bytes written, so each case compares whole reply lines. The tables cover framing, raw ID echo,
 * member-name case, notifications, parse errors, method and tools/call errors, the choice of
 * initialize version, the instructions text, the line-length limit, and read and write failures.
 * RPCMessage checks encode and decode directly, without the loop.
 */
#include "connector/daemon/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"

namespace connector {
namespace {

// What one run of the loop returned, and everything it wrote.
struct served {
  base::Status status;
  std::string out;
};

// Runs the line loop over input held in a file, writing into another.
served serve(const std::string& input) {
  base::TestDir dir("zt-mcp");
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  // A fresh directory per call means out starts empty, so nothing needs truncating.
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The paths name nothing on disk; every tool call in these tables fails in argument checking
  // before it would read them.
  const paths p{dir / "conf/config.json", dir / "state"};
  // serveMCP runs to completion before either descriptor is closed, so everything it wrote is in
  // the file when out is read back.
  served r{serveMCP(in, out, p), ""};
  ::close(in);
  ::close(out);
  std::ifstream f(dir / "out", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  r.out = ss.str();
  return r;
}

TEST(ServeMCP, AnswersEachLineInTurn) {
  // The one reply every undecodable line gets: a null id, since none could be read.
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  // Each case runs through its own serve call, so no state carries from one case to the next.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty lines and spaces", "\n   \n\t\r\n", ""},
      {"string id",
       R"({"jsonrpc":"2.0","id":"a","method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"
       "\n"},
      {"number id kept as written",
       R"({"id":1.50,"method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"
       "\n"},
      {"id compacted and made HTML-safe", "{\"id\": [1, \"<a b>\"], \"method\": \"ping\"}\n",
       R"({"jsonrpc":"2.0","id":[1,"\u003ca b\u003e"],"result":{}})"
       "\n"},
      {"a null id is a request",
       R"({"id":null,"method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"
       "\n"},
      {"member names in any case",
       R"({"ID":"x","Method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":"x","result":{}})"
       "\n"},
      {"carriage return and spaces around", "  {\"id\":7,\"method\":\"ping\"} \r\n",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n"},
      {"the last line needs no line break", R"({"id":8,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":8,"result":{}})"
       "\n"},
      {"notifications get nothing",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"method":"tools/call","params":{"name":"frob"}})"
       "\n",
       ""},
      {"not JSON, then served again",
       "not json\n"
       R"({"id":2,"method":"ping"})"
       "\n",
       parseError + "\n" +
           R"({"jsonrpc":"2.0","id":2,"result":{}})"
           "\n"},
      {"a batch",
       R"([{"id":1,"method":"ping"}])"
       "\n",
       parseError + "\n"},
      {"a member of the wrong type",
       R"({"id":1,"method":5})"
       "\n",
       parseError + "\n"},
      {"an error member of the wrong shape",
       R"({"id":1,"error":{"code":"x"}})"
       "\n",
       parseError + "\n"},
      {"a bare string", "\"ping\"\n", parseError + "\n"},
      {"a request without a method",
       R"({"id":3})"
       "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: "}})"
       "\n"},
      {"a method not served",
       R"({"id":4,"method":"resources/list"})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: resources/list"}})"
       "\n"},
      {"methods are case-sensitive",
       R"({"id":4,"method":"Ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: Ping"}})"
       "\n"},
      {"tools/call without params",
       R"({"id":5,"method":"tools/call"})"
       "\n",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
      {"tools/call params that don't decode",
       R"({"id":5,"method":"tools/call","params":{"name":7}})"
       "\n",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
      {"an unknown tool",
       R"({"id":6,"method":"tools/call","params":{"name":"frob"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool \"frob\""}})"
       "\n"},
      {"an argument the tool doesn't take",
       R"({"id":9,"method":"tools/call","params":{"name":"guide","arguments":{"x":1}}})"
       "\n",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"guide takes no arguments, not \"x\""}],"isError":true}})"
       "\n"},
      {"arguments that don't decode",
       R"({"id":10,"method":"tools/call","params":{"name":"logs","arguments":{"lines":"x"}}})"
       "\n",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"bad arguments: json: cannot unmarshal string into field lines of type int"}],"isError":true}})"
       "\n"},
  };
  // Every case must end in success: parse errors, unknown methods and failing tools are all
  // answered, never fatal.
  for (const auto& c : cases) {
    served r = serve(c.in);
    EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().message();
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Cases cover an older version echoed back, our own version, a newer one, an empty string, a
// non-string and no version member; all but the first get mcpProtocolVersion.
TEST(ServeMCP, InitializeAnswersTheVersionBothSpeak) {
  const struct {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":""})", "2025-06-18"},
      {R"({"protocolVersion":5})", "2025-06-18"},
      {"{}", "2025-06-18"},
  };
  for (const auto& c : cases) {
    // The params text is spliced in verbatim, so each case's JSON lands inside the request as
    // written.
    served r = serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}\n");
    ASSERT_TRUE(r.status);
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    // The instructions contain <slug> and <command>, so this shows the encoder escapes angle
    // brackets inside a result.
    EXPECT_EQ(r.out.find('<'), std::string::npos) << "HTML-safe";
    auto reply = base::parseJSON(r.out);
    ASSERT_TRUE(reply) << r.out;
    const base::Json& res = (*reply)["result"];
    EXPECT_EQ(res["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(res["capabilities"], base::Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(res["serverInfo"]["name"], "zantrobel");
    EXPECT_EQ(res["instructions"], mcpInstructions());
  }
  // A request with no params member at all also gets our version.
  served none = serve(R"({"id":1,"method":"initialize"})"
                      "\n");
  EXPECT_EQ((*base::parseJSON(none.out))["result"]["protocolVersion"], "2025-06-18");
}

// Pins the instructions' size, their single line and set phrases, so any change of wording must
// keep exactly 1,280 bytes.
TEST(ServeMCP, InstructionsAreOneParagraphOf1280Bytes) {
  const std::string_view text = mcpInstructions();
  EXPECT_EQ(text.size(), 1280u);
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("The connector puts the owner's local web apps on their phone"));
  EXPECT_NE(text.find("`zantrobel publish --slug <slug> --run '<command>'`"), std::string_view::npos);
  EXPECT_TRUE(text.ends_with("such as Claude Code, and publish it from there."));
}

TEST(ServeMCP, ALineOver4MiBEndsTheLoop) {
  const std::string ping = R"({"id":1,"method":"ping"})"
                           "\n";
  // At the limit a line is still read (and, as it isn't JSON, answered with a parse error).
  served atLimit = serve(ping + std::string(mcpLineMax, 'x') + "\n" + ping);
  ASSERT_TRUE(atLimit.status);
  // Three replies: the first ping, a parse error for the line of exactly mcpLineMax x characters,
  // and the second ping.
  EXPECT_EQ(std::count(atLimit.out.begin(), atLimit.out.end(), '\n'), 3);

  // One byte more fails as soon as the pending line exceeds the limit, before its line break is
  // read, so the second ping is never answered.
  served over = serve(ping + std::string(mcpLineMax + 1, 'x') + "\n" + ping);
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().message(), "an input line is longer than 4 MiB");
  EXPECT_EQ(over.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                      "\n")
      << "what came before is answered";

  // Spaces with no break at all: the limit is hit while still reading, so the loop fails rather
  // than serving a line that would trim to nothing.
  served unended = serve(std::string(mcpLineMax + 100, ' '));
  EXPECT_FALSE(unended.status) << "a long line with no line break at all";
}

// Reading from a directory descriptor fails with EISDIR, which is reported under the name standard
// input.
TEST(ServeMCP, ReadAndWriteErrorsEndIt) {
  base::TestDir dir("zt-mcp");
  const paths p{dir / "config.json", dir / "state"};
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto s = serveMCP(folder, STDOUT_FILENO, p);
  ::close(folder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read standard input: is a directory");

  // Output goes to a descriptor opened read-only, so every write fails. The parse-error reply to
  // the first line is let go, and the ping's failed reply then ends the loop.
  std::ofstream(dir / "in") << "not json\n{\"id\":1,\"method\":\"ping\"}\n";
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int readOnly = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  s = serveMCP(in, readOnly, p);
  ::close(in);
  ::close(readOnly);
  ASSERT_FALSE(s) << "the parse error's failed write is let go, the ping's isn't";
  EXPECT_TRUE(s.error().message().starts_with("write standard output: ")) << s.error().message();
}

TEST(RPCMessage, EncodesOnlyWhatItHolds) {
  rpcMessage m{.jsonrpc = "2.0", .id = "\"q\"", .method = "tools/call", .params = R"({"a": "&"})"};
  EXPECT_EQ(m.encode(), R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"a":"\u0026"}})");
  rpcMessage reply{.jsonrpc = "2.0", .id = "1", .error = rpcError{-32601, "method not found: <x>"}};
  EXPECT_EQ(reply.encode(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \u003cx\u003e"}})");
  auto back =
      rpcMessage::decode(R"({"jsonrpc":"2.0","id":{"k": 1},"result":{"x":1},"error":{"code":3,"message":"m"}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, R"({"k": 1})");
  EXPECT_EQ(*back->result, base::Json::parse(R"({"x":1})"));
  EXPECT_EQ(back->error->code, 3);
  EXPECT_EQ(back->error->message, "m");
}

}  // namespace
}  // namespace connector
