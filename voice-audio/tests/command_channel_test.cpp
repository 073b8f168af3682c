// The command channel: JSON lines and binary media frames read from a pipe in steps, checked and
// executed in arrival order against a recording target.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandChannel.h"
#include "Failure.h"

namespace {

using nlohmann::json;

// Writes playback calls and announced events into one list, so a test can check their order
// against each other, such as a block being queued before its "playback-queued" event.
struct Recorder final : CommandTarget {
  std::vector<std::string> calls;
  void QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes) override {
    // An empty block throws before it is recorded, so a refused block leaves no entry in `calls`.
    if (bytes == 0) throw Failure{"invalid-pcm"};  // as the playback engine does
    // The PCM bytes are kept as text of the given length, which lets the tests use readable
    // payloads such as "abcd" and needs no terminating NUL.
    calls.push_back("queue " + std::to_string(channel) + " " + std::to_string(rate) + " " +
                    std::string(reinterpret_cast<const char*>(pcm), bytes));
  }
  void StopPlayback(int channel) override { calls.push_back("stop " + std::to_string(channel)); }
  bool SetVoiceProcessingBypassed(bool bypassed) override {
    calls.push_back(std::string("bypass ") + (bypassed ? "on" : "off"));
    // Reports the requested state as the one reached, as if the switch had worked.
    return bypassed;
  }
  void Announce(const std::string& event) override { calls.push_back(event); }
};

// Joins a command channel to a real pipe and the recorder. A test feeds bytes in one or more
// parts, then looks at the failure stage and at the calls gathered over all the feeds so far.
class Channel {
 public:
  explicit Channel(bool diagnostic = false) : channel_(target_, diagnostic) {
    EXPECT_EQ(pipe(fds_), 0);
  }
  ~Channel() {
    close(fds_[0]);
    // EndOfInput may have closed the write end already; -1 marks that, so the descriptor is not
    // closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Writes the bytes, then runs read and parse steps until they are taken in. Returns the stage
  // of the failure, if one ended the run.
  std::optional<std::string> Feed(const std::string& bytes) {
    if (!bytes.empty()) {
      // The whole text is written before anything reads it, on the same thread. It therefore has
      // to fit in the pipe, or this blocking write would wait for ever; the largest feed here is
      // 65536 bytes, the default pipe size on Linux.
      EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    try {
      for (size_t left = bytes.size(); left > 0;) {
        // The growth of `pending` tells how much one read took in. It has to be measured before
        // ParseStep, which can remove finished messages and so shrink the count.
        const size_t before = channel_.pending();
        channel_.ReadStep(fds_[0]);
        left -= channel_.pending() - before;
        channel_.ParseStep();
      }
      channel_.ParseStep();
    } catch (const Failure& failure) {
      // Commands executed before the failure stay recorded in `calls`.
      return failure.stage;
    }
    return std::nullopt;
  }
  bool EndOfInput() {
    close(fds_[1]);
    fds_[1] = -1;
    // With the write end closed and the earlier bytes read, the next read meets the end of the
    // pipe, which ReadStep reports as false.
    return !channel_.ReadStep(fds_[0]);
  }
  std::vector<std::string>& calls() { return target_.calls; }

 private:
  // Declared before the channel that receives it, so it is constructed first and destroyed last.
  Recorder target_;
  CommandChannel channel_;
  int fds_[2] = {-1, -1};
};

std::string Base64(const std::string& bytes) {
  // The length sodium gives includes room for the NUL it writes: "abcd" needs 9 bytes for
  // "YWJjZA==", and the text is cut back to 8 below.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Builds a 12-byte header and appends the payload: byte 0 is zero, byte 1 the acknowledge flag,
// bytes 2 to 5 the id, 6 to 9 the rate, 10 and 11 the payload length, low byte first. A rate of
// 16000 (0x3e80) becomes 80 3e 00 00.
std::string MediaFrame(uint8_t acknowledge, uint32_t id, uint32_t rate, const std::string& pcm,
                       std::optional<uint16_t> length = std::nullopt) {
  // A given `length` overrides the real size, so a header can promise a payload that does not
  // follow.
  const uint16_t n = length.value_or(static_cast<uint16_t>(pcm.size()));
  std::string frame(12, '\0');
  frame[1] = static_cast<char>(acknowledge);
  for (int i = 0; i < 4; ++i) {
    frame[2 + i] = static_cast<char>(id >> (8 * i));
    frame[6 + i] = static_cast<char>(rate >> (8 * i));
  }
  frame[10] = static_cast<char>(n & 0xff);
  frame[11] = static_cast<char>(n >> 8);
  return frame + pcm;
}

// Mixes JSON lines and binary frames in one feed. A play command without a channel goes to 0 and
// "media" to 1, as do the binary frames. The rate 16000.0 counts as whole, unknown keys are
// ignored, and the frame with acknowledge 0 gets no event.
TEST(CommandChannel, ExecutesEachKindOfCommandInOrder) {
  Channel channel;
  const std::string pcm = Base64("abcd");
  ASSERT_EQ(channel.Feed(R"({"type":"play","id":7,"rate":16000,"pcm":")" + pcm + "\"}\n" +
                         R"({"type":"play","id":1.5,"rate":16000.0,"pcm":")" + pcm +
                         R"(","channel":"media","extra":[1,2]})" + "\n" +
                         MediaFrame(1, 0xffffffffu, 8000, "wxyz") + MediaFrame(0, 3, 48000, "qr") +
                         R"({"type":"stop-playback","channel":"media"})" + "\n" +
                         R"({"type":"stop-playback"})" + "\n"),
            std::nullopt);
  EXPECT_EQ(channel.calls(),
            (std::vector<std::string>{
                "queue 0 16000 abcd", R"({"event":"playback-queued","id":7})", "queue 1 16000 abcd",
                R"({"event":"playback-queued","id":1.5})", "queue 1 8000 wxyz",
                R"({"event":"playback-queued","id":4294967295})", "queue 1 48000 qr", "stop 1",
                "stop 0"}));
}

TEST(CommandChannel, RefusesMalformedCommandsWithTheirStage) {
  const std::string pcm = Base64("abcd");
  // Left open after "rate": so that a case can append any number text and the closing brace.
  const std::string play = R"({"type":"play","id":1,"pcm":")" + pcm + R"(","rate":)";
  // The expected stage also shows which check comes first: 12801 base64 characters, not a multiple
  // of four, give "invalid-command" and not "invalid-pcm", so the size is judged before decoding.
  // The line with a NUL needs its explicit length of 26, since a plain C string would end at the
  // NUL.
  const struct {
    std::string line;
    const char* stage;
  } cases[] = {
      {"\n", "invalid-command"},
      {"[1,2]\n", "invalid-command"},
      {"42\n", "invalid-command"},
      {"{\"type\":\"play\"\n", "invalid-command"},
      {R"({"type":"pause"})"
       "\n",
       "invalid-command"},
      {R"({"type":"stop-playback","channel":"Speech"})"
       "\n",
       "invalid-channel"},
      {R"({"type":"stop-playback","channel":1})"
       "\n",
       "invalid-channel"},
      {R"({"type":"diagnostic-bypass","enabled":true})"
       "\n",
       "invalid-command"},
      {play + "7999}\n", "invalid-rate"},
      {play + "48001}\n", "invalid-rate"},
      {play + "16000.5}\n", "invalid-rate"},
      {play + "1e300}\n", "invalid-rate"},
      {play + "1e999}\n", "invalid-rate"},  // a number, though beyond a double
      {play + "-1e999}\n", "invalid-rate"},
      {play + "123456789012345678901234}\n", "invalid-rate"},
      {play + "\"16000\"}\n", "invalid-command"},
      {R"({"type":"play","id":"1","rate":16000,"pcm":")" + pcm + "\"}\n", "invalid-command"},
      {R"({"type":"play","id":1,"rate":16000,"pcm":")" + std::string(12801, 'A') + "\"}\n",
       "invalid-command"},
      // Strict base64: whitespace, missing padding and stray characters decode to nothing.
      {R"({"type":"play","id":1,"rate":16000,"pcm":"YWJj ZA=="})"
       "\n",
       "invalid-pcm"},
      {R"({"type":"play","id":1,"rate":16000,"pcm":"YWJjZA"})"
       "\n",
       "invalid-pcm"},
      {R"({"type":"play","id":1,"rate":16000,"pcm":"YWJjZA=\n="})"
       "\n",
       "invalid-pcm"},
      {R"({"type":"play","id":1,"rate":16000,"pcm":"YWJj*A=="})"
       "\n",
       "invalid-pcm"},
      {R"({"type":"play","id":1,"rate":16000,"pcm":""})"
       "\n",
       "invalid-pcm"},
      // Text that is not JSON: invalid UTF-8, a NUL inside the line, broken numbers (which are
      // never mistaken for numbers too large for a double).
      {"{\"type\":\"stop-playback\",\"x\":\"\xff\"}\n", "invalid-command"},
      {std::string("{\"type\":\"stop-playback\"\0}\n", 26), "invalid-command"},
      {R"({"type":"stop-playback","x":1.e999})"
       "\n",
       "invalid-command"},
      {R"({"type":"stop-playback","x":01e999})"
       "\n",
       "invalid-command"},
      {R"({"type":"stop-playback","x":--1e999})"
       "\n",
       "invalid-command"},
  };
  for (const auto& c : cases) {
    // A failure ends a channel's run, so the next case starts with a new one.
    Channel channel;
    EXPECT_EQ(channel.Feed(c.line), c.stage) << c.line.substr(0, 80);
  }
}

std::string Repeated(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

TEST(CommandChannel, AcceptsEveryJsonObjectWithinTheLineLimit) {
  // Keys that are ignored may hold anything JSON allows: nesting to any depth the line holds,
  // numbers beyond a double, escapes, a byte order mark.
  const std::string stop = R"({"type":"stop-playback","x":)";
  // The deepest line is 28 + 64000 + 2 = 64030 bytes, just within the 65536-byte limit. A parser
  // that capped its depth, or used stack for each of the 32000 levels, could fail on it.
  const std::string lines[] = {
      stop + std::string(40, '[') + std::string(40, ']') + "}\n",
      stop + std::string(32000, '[') + std::string(32000, ']') + "}\n",
      stop + Repeated(R"({"a":)", 5000) + "0" + std::string(5000, '}') + "}\n",
      stop + R"([1e999,-1e999,1e-999,123456789012345678901234567890,{"a":"\"1e999"}]})"
             "\n",
      "\xEF\xBB\xBF" + stop + "0}\n",
  };
  for (const std::string& line : lines) {
    Channel channel;
    EXPECT_EQ(channel.Feed(line), std::nullopt) << line.substr(0, 80);
    EXPECT_EQ(channel.calls(), std::vector<std::string>{"stop 0"}) << line.substr(0, 80);
  }
}

TEST(CommandChannel, EchoesAnIdExactlyAsWritten) {
  const std::string pcm = Base64("abcd");
  // Converting the id to a number would lose these spellings: 1.50 would come back as 1.5, 1e999
  // is beyond a double, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds.
  const struct {
    std::string members;  // the id among the command's other keys
    std::string echoed;
  } cases[] = {
      {R"("id":7)", "7"},
      {R"("id":1.5)", "1.5"},
      {R"("id":1.50)", "1.50"},
      {R"("id":-0)", "-0"},
      {R"("id":1e2)", "1e2"},
      {R"("id":1E+2)", "1E+2"},
      {R"("id":2.5e-3)", "2.5e-3"},
      {R"("id":18446744073709551616)", "18446744073709551616"},
      {R"("id":123456789012345678901234)", "123456789012345678901234"},
      {R"("id":-123456789012345678901234.5)", "-123456789012345678901234.5"},
      {R"("id":1e999)", "1e999"},
      {R"("id":-1e-999)", "-1e-999"},
      // Spaces around it, a repeated key (the last counts), an escaped key, and ids elsewhere
      // that are not the command's.
      {R"( "id" :  42 )", "42"},
      {R"("id":1,"id":2e0)", "2e0"},
      {R"("\u0069d":3)", "3"},
      {R"("x":{"id":5},"y":"\"id\":8","id":6)", "6"},
  };
  for (const auto& c : cases) {
    Channel channel;
    const std::string line =
        R"({"type":"play",)" + c.members + R"(,"rate":16000,"pcm":")" + pcm + "\"}\n";
    EXPECT_EQ(channel.Feed(line), std::nullopt) << line;
    EXPECT_EQ(channel.calls(),
              (std::vector<std::string>{"queue 0 16000 abcd",
                                        R"({"event":"playback-queued","id":)" + c.echoed + "}"}))
        << line;
  }
}

TEST(CommandChannel, DiagnosticBypassOnlyInTheDiagnosticModeWithABoolean) {
  Channel diagnostic(true);
  EXPECT_EQ(diagnostic.Feed(R"({"type":"diagnostic-bypass","enabled":true})"
                            "\n"),
            std::nullopt);
  // The JSON library sorts object keys, hence "enabled" before "event", whatever order the code
  // sets them in.
  EXPECT_EQ(
      diagnostic.calls(),
      (std::vector<std::string>{"bypass on", R"({"enabled":true,"event":"diagnostic-bypass"})"}));
  EXPECT_EQ(diagnostic.Feed(R"({"type":"diagnostic-bypass","enabled":1})"
                            "\n"),
            "invalid-command");
  // This command also lacks "enabled", yet the expected stage is the channel's, so the channel is
  // checked first.
  Channel bad_channel(true);
  EXPECT_EQ(bad_channel.Feed(R"({"type":"diagnostic-bypass","channel":"x"})"
                             "\n"),
            "invalid-channel");
}

TEST(CommandChannel, MessagesSplitAtEveryByteAreTakenWhole) {
  const std::string stream = R"({"type":"play","id":2,"rate":24000,"pcm":")" + Base64("ab") +
                             "\"}\n" + MediaFrame(1, 9, 16000, "mnop");
  // Starts at 1 and stops before the full size, so both parts hold at least one byte. The cuts
  // fall inside the JSON text, right after its newline, and inside the binary header and payload.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Channel channel;
    // The first part alone must not fail, even when it ends in the middle of a message. ASSERT
    // stops at the first bad cut, since going on would feed a channel that has already failed.
    ASSERT_EQ(channel.Feed(stream.substr(0, cut)), std::nullopt) << cut;
    ASSERT_EQ(channel.Feed(stream.substr(cut)), std::nullopt) << cut;
    EXPECT_EQ(channel.calls(), (std::vector<std::string>{
                                   "queue 0 24000 ab", R"({"event":"playback-queued","id":2})",
                                   "queue 1 16000 mnop", R"({"event":"playback-queued","id":9})"}))
        << cut;
  }
}

// The cases cover a flag other than 0 or 1, rates outside 8000 to 48000, and lengths that are
// zero, odd or too large for the rate. No payload is sent, so the failure must come from the
// header. A bad rate is "invalid-command" here, not "invalid-rate" as in JSON.
TEST(CommandChannel, ABadMediaHeaderFailsBeforeItsPayload) {
  const struct {
    std::string header;
  } cases[] = {
      {MediaFrame(2, 1, 16000, "", 4)},   {MediaFrame(0, 1, 7999, "", 4)},
      {MediaFrame(0, 1, 48001, "", 4)},   {MediaFrame(0, 1, 16000, "", 0)},
      {MediaFrame(0, 1, 16000, "", 3)},   {MediaFrame(0, 1, 16000, "", 3202)},
      {MediaFrame(0, 1, 8000, "", 1602)},
  };
  for (const auto& c : cases) {
    Channel channel;
    EXPECT_EQ(channel.Feed(c.header), "invalid-command");
    EXPECT_TRUE(channel.calls().empty());
  }
  // The largest block for its rate waits for its payload.
  Channel channel;
  // 1600 bytes is a tenth of a second of 16-bit samples at 8000 per second (800 * 2). It passes
  // where 1602 failed, and nothing is queued until the payload arrives.
  EXPECT_EQ(channel.Feed(MediaFrame(0, 1, 8000, "", 1600)), std::nullopt);
  EXPECT_TRUE(channel.calls().empty());
}

TEST(CommandChannel, LimitsAndEndOfInput) {
  Channel channel;
  // 65536 bytes of an unfinished line wait; one more fails.
  std::string unfinished(65536, ' ');
  // The opening brace makes this the start of a JSON line; without a newline it stays pending.
  unfinished[0] = '{';
  EXPECT_EQ(channel.Feed(unfinished), std::nullopt);
  EXPECT_EQ(channel.Feed(" "), "command-limit");
  // End of input in the middle of a line is an ordinary end.
  Channel partial;
  EXPECT_EQ(partial.Feed(R"({"type":"stop-pla)"), std::nullopt);
  // The half command is dropped without a failure and never reaches the target.
  EXPECT_TRUE(partial.EndOfInput());
  EXPECT_TRUE(partial.calls().empty());
}

}  // namespace
