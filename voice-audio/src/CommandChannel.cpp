/*
 * Turns a byte stream into calls on the CommandTarget. ReadStep appends input to buffer_, and
 * ParseStep takes complete messages off its front, choosing the binary or the JSON parser by the
 * first byte: 0x00 cannot begin JSON text. A parser that returns 0 leaves its partial message for
 * a later round. Bad input leaves as a thrown Failure, and a block is announced only after
 * QueuePlayback has returned.
 */
#include "CommandChannel.h"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "CommandJson.h"
#include "Failure.h"
#include "Utf16.h"

using nlohmann::json;

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPcmCharacters = 12800;  // base64 of 9600 bytes: 100 ms at 48 kHz

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 80 BB 00 00
// gives 48000.
uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// 100 ms of mono 16-bit audio at the rate.
uint32_t BlockLimit(uint32_t rate) {
  // Dividing first keeps the limit a whole number of samples: 11025 gives 1102 samples, 2204
  // bytes.
  return 2 * (rate / 10);
}

// The integer value of a JSON number if it is a whole number from 8000 to 48000.
bool WholeRate(const json& rate, int32_t& value) {
  // Integers are clamped to values that still lie outside the range before they become doubles.
  // 24000.0 passes, 24000.5 does not.
  double v = 0;
  if (rate.is_number_unsigned())
    v = static_cast<double>(std::min<uint64_t>(rate.get<uint64_t>(), 1u << 30));
  else if (rate.is_number_integer())
    v = static_cast<double>(std::clamp<int64_t>(rate.get<int64_t>(), -1, 1 << 30));
  else
    v = rate.get<double>();
  if (!(v >= 8000.0 && v <= 48000.0) || v != std::floor(v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Strict standard base64: padding required, no whitespace. Undecodable text gives no bytes.
std::vector<uint8_t> DecodeBase64(const std::string& text) {
  // Room for three bytes per four characters plus a partial group; "QUI=" gets 6 bytes and uses 2.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  bytes.resize(length);
  return bytes;
}

// The "playback-queued" line for an id given as JSON number text.
std::string QueuedEvent(std::string_view id) {
  return R"({"event":"playback-queued","id":)" + std::string(id) + "}";
}

int ChannelOf(const json& command) {
  const auto found = command.find("channel");
  if (found == command.end()) return kSpeechChannel;
  if (*found == "speech") return kSpeechChannel;
  if (*found == "media") return kMediaChannel;
  // Any other value ends here, including one that is not a string.
  throw Failure{"invalid-channel"};
}

}  // namespace

bool CommandChannel::ReadStep(int fd) {
  pollfd watch{fd, POLLIN | POLLHUP, 0};
  // A timeout or a poll error counts as "carry on". POLLHUP goes on to read, because only its 0
  // reports the end of input.
  if (poll(&watch, 1, 2) <= 0 || (watch.revents & (POLLIN | POLLHUP)) == 0) return true;
  uint8_t chunk[kReadSize];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got == 0) return false;
  if (got > 0) buffer_.insert(buffer_.end(), chunk, chunk + got);
  if (buffer_.size() > kPendingLimit) throw Failure{"command-limit"};
  return true;
}

void CommandChannel::ParseStep() {
  size_t consumed = 0;
  // Whatever was executed leaves the buffer even when a later message fails.
  struct Drop {
    std::vector<uint8_t>& buffer;
    // A reference, so that the destructor sees the final count; a copy would stay 0. Erasing once
    // at the end also keeps the data pointers valid throughout the loop.
    const size_t& consumed;
    ~Drop() { buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed)); }
  } drop{buffer_, consumed};
  while (consumed < buffer_.size()) {
    const uint8_t* data = buffer_.data() + consumed;
    const size_t size = buffer_.size() - consumed;
    const size_t taken = data[0] == 0x00 ? ParseMediaFrame(data, size) : ParseLine(data, size);
    if (taken == 0) return;
    consumed += taken;
  }
}

size_t CommandChannel::ParseMediaFrame(const uint8_t* data, size_t size) {
  // Layout: marker at 0, acknowledge at 1, id at 2 to 5, rate at 6 to 9, payload length at 10 and
  // 11.
  if (size < kHeaderSize) return 0;
  const uint8_t acknowledge = data[1];
  const uint32_t id = LittleEndian32(data + 2);
  const uint32_t rate = LittleEndian32(data + 6);
  const uint32_t length = static_cast<uint32_t>(data[10] | data[11] << 8);
  // The header is judged before its payload arrives.
  if (acknowledge > 1 || rate < 8000 || rate > 48000 || length == 0 || length % 2 != 0 ||
      length > BlockLimit(rate))
    throw Failure{"invalid-command"};
  // An accepted length is at most 9600 bytes, so a whole frame fits well within kPendingLimit
  // while it waits.
  if (size < kHeaderSize + length) return 0;
  target_.QueuePlayback(kMediaChannel, static_cast<int32_t>(rate), data + kHeaderSize, length);
  if (acknowledge == 1) target_.Announce(QueuedEvent(std::to_string(id)));
  return kHeaderSize + length;
}

size_t CommandChannel::ParseLine(const uint8_t* data, size_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  if (end == nullptr) return 0;
  const size_t taken = static_cast<size_t>(end - data) + 1;
  // The line without its line feed, though taken counts it. This view keeps the original spelling:
  // an id of 1e400 is 0 in the parsed command but is announced as 1e400.
  const std::string_view text(reinterpret_cast<const char*>(data), taken - 1);
  const json command = ParseCommandJson(text);
  if (!command.is_object()) throw Failure{"invalid-command"};
  ExecuteJson(command, text);
  return taken;
}

void CommandChannel::ExecuteJson(const json& command, std::string_view text) {
  const auto type = command.find("type");
  const bool has_type = type != command.end() && type->is_string();
  // Handled before the channel is looked at. Outside diagnostic mode, or without a boolean
  // "enabled", the command falls through and is refused below.
  if (diagnostic_ && has_type && *type == "diagnostic-bypass") {
    const auto enabled = command.find("enabled");
    if (enabled != command.end() && enabled->is_boolean()) {
      const bool read_back = target_.SetVoiceProcessingBypassed(enabled->get<bool>());
      target_.Announce(json{{"event", "diagnostic-bypass"}, {"enabled", read_back}}.dump());
      return;
    }
  }
  const int channel = ChannelOf(command);
  if (has_type && *type == "stop-playback") {
    target_.StopPlayback(channel);
    return;
  }
  const auto id = command.find("id");
  const auto rate = command.find("rate");
  const auto pcm = command.find("pcm");
  // The order matters: each member is known to exist before its type is tested, and the text's
  // length is bounded before it is decoded.
  if (!has_type || *type != "play" || id == command.end() || !id->is_number() ||
      rate == command.end() || !rate->is_number() || pcm == command.end() || !pcm->is_string() ||
      Utf16Length(pcm->get_ref<const std::string&>()) > kMaxPcmCharacters)
    throw Failure{"invalid-command"};
  int32_t whole_rate = 0;
  // A rate that is no number has already failed as "invalid-command"; this failure is for numbers
  // that are fractional or out of range.
  if (!WholeRate(*rate, whole_rate)) throw Failure{"invalid-rate"};
  const std::vector<uint8_t> bytes = DecodeBase64(pcm->get_ref<const std::string&>());
  target_.QueuePlayback(channel, whole_rate, bytes.data(), bytes.size());
  // The id goes back exactly as it was written, whatever its size or form.
  target_.Announce(QueuedEvent(MemberText(text, "id").value_or(id->dump())));
}
