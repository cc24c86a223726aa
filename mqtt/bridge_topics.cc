/*
 * Builds the bridge's topics and payloads from a MAC address, and turns incoming ones back into a
 * socket and a state. SocketOfSetTopic reads what SetTopic writes, so both must keep the same
 * layout. DiscoveryRecord gathers the other builders' results into JSON, which ties the topics a
 * hub is told of to those the bridge publishes and reads. Unfit input comes back as an empty
 * optional or false.
 */
#include "mqtt/bridge_topics.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// "7a76190b9428": the object id's and the unique id's part.
std::string PlainHex(const TMacAddress& MacAddress) {
  std::string Text;
  for (uint8_t Byte : MacAddress) {
    // Two hex digits and the closing NUL.
    char Pair[3];
    std::snprintf(Pair, sizeof Pair, "%02x", Byte);
    Text += Pair;
  }
  return Text;
}

// "7a:76:19:0b:94:28": the form of a device's connection.
std::string ColonHex(const TMacAddress& MacAddress) {
  std::string Text;
  for (uint8_t Byte : MacAddress) {
    char Pair[4];
    // Text is empty only before the first byte, which therefore gets no colon; the others need
    // three characters and the NUL.
    std::snprintf(Pair, sizeof Pair, Text.empty() ? "%02x" : ":%02x", Byte);
    Text += Pair;
  }
  return Text;
}

// DiscoveryTopic and DiscoveryRecord both take the id from here, so the topic and the record's
// unique_id agree.
std::string ObjectId(const TMacAddress& MacAddress) { return std::string(kTopicPrefix) + "_" + PlainHex(MacAddress); }

// A JSON string; the texts given are ours (topics, version), but quote them
// right anyway.
std::string Quoted(const std::string& Text) {
  std::string Result = "\"";
  for (char C : Text) {
    if (C == '"' || C == '\\') Result += '\\';
    Result += C;
  }
  return Result + "\"";
}

std::string Field(const std::string& Name, const std::string& Value) { return Quoted(Name) + ": " + Quoted(Value); }

}  // namespace

std::string StateTopic(const TMacAddress& MacAddress) {
  return std::string(kTopicPrefix) + "/" + MacAddressToText(MacAddress) + "/state";
}

std::string SetTopic(const TMacAddress& MacAddress) {
  return std::string(kTopicPrefix) + "/" + MacAddressToText(MacAddress) + "/set";
}

const char* StatePayload(bool On) { return On ? "on" : "off"; }

std::optional<TMacAddress> SocketOfSetTopic(const std::string& Topic) {
  const std::string Head = std::string(kTopicPrefix) + "/";
  const std::string Tail = "/set";
  if (!Topic.starts_with(Head) || !Topic.ends_with(Tail)) return std::nullopt;
  // The two tests above may share a slash: "voloctl/set" passes both with 11 characters, fewer
  // than the 12 of Head and Tail together. The exact length rules that out and leaves just the MAC
  // between them.
  if (Topic.size() != Head.size() + kMacTextLength + Tail.size()) return std::nullopt;
  const std::string Mac = Topic.substr(Head.size(), kMacTextLength);
  if (!IsWrittenMacText(Mac)) return std::nullopt;
  return MacAddressFromText(Mac);
}

std::optional<bool> ParseSetPayload(const std::string& Payload) {
  std::string Lower = Payload;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](char C) {
    // tolower is undefined for a negative char, hence the step through unsigned char.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  });
  if (Lower == "on") return true;
  if (Lower == "off") return false;
  return std::nullopt;
}

std::string DiscoveryTopic(const std::string& Prefix, const TMacAddress& MacAddress) {
  return Prefix + "/switch/" + ObjectId(MacAddress) + "/config";
}

std::string DiscoveryRecord(const TMacAddress& MacAddress, const std::string& Version) {
  const std::string Id = ObjectId(MacAddress);
  const std::string Name = "Socket " + MacAddressToText(MacAddress);
  return "{" + Field("name", Name) + ", " + Field("unique_id", Id) + ", " + Field("state_topic", StateTopic(MacAddress)) +
         ", " + Field("command_topic", SetTopic(MacAddress)) + ", " + Field("payload_on", StatePayload(true)) + ", " +
         Field("payload_off", StatePayload(false)) + ", " + Field("state_on", StatePayload(true)) + ", " +
         Field("state_off", StatePayload(false)) + ", " + Field("availability_topic", kStatusTopic) + ", " +
         Field("payload_available", kOnline) + ", " + Field("payload_not_available", kOffline) + ", " +
         Quoted("device") + ": {" + Quoted("identifiers") + ": [" + Quoted(Id) + "], " + Quoted("connections") +
         ": [[" + Quoted("mac") + ", " + Quoted(ColonHex(MacAddress)) + "]], " + Field("name", Name) + ", " +
         Field("sw_version", Version) + "}}";
}

bool IsDiscoveryPrefix(const std::string& Prefix) {
  // The empty test comes first, as front and back need a character. Slashes inside pass, so
  // "home/hub" is valid.
  if (Prefix.empty() || Prefix.front() == '/' || Prefix.back() == '/') return false;
  return std::all_of(Prefix.begin(), Prefix.end(), [](char C) {
    const auto Byte = static_cast<unsigned char>(C);
    return Byte > 0x20 && Byte < 0x7f && C != '+' && C != '#';
  });
}

std::string ConsoleText(const std::string& Text, std::size_t MaxLength) {
  std::string Result;
  for (char C : Text.substr(0, MaxLength)) {
    const auto Byte = static_cast<unsigned char>(C);
    Result += Byte >= 0x20 && Byte < 0x7f ? C : '?';
  }
  // The dots come on top of MaxLength: 41 characters with a limit of 40 give 43.
  if (Text.size() > MaxLength) Result += "...";
  return Result;
}
