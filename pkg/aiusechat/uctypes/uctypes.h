// AI chat records: the replies of "getvornaichat" and "getvornairatelimit".
// The host serves those commands; this system declares the records only.
//
// JSON: keys in declaration order; a key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, a null value or an absent optional.
// The message-part keys are in mixed case ("toolCallId") and written so. Keys
// a record does not declare are ignored when reading.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"

namespace uctypes {

struct UIMessagePart {
  std::string Type;
  std::string Text;
  std::string State;
  std::string ToolCallID;
  json::Value Input;
  json::Value Output;
  std::string ErrorText;
  std::optional<bool> ProviderExecuted;
  std::string SourceID;
  std::string URL;
  std::string Title;
  std::string Filename;
  std::string MediaType;
  std::string ID;
  json::Value Data;
  json::Object ProviderMetadata;

  static constexpr auto JsonFields() {
    using P = UIMessagePart;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("type", &P::Type), json::Field("text", &P::Text, o),
                        json::Field("state", &P::State, o), json::Field("toolCallId", &P::ToolCallID, o),
                        json::Field("input", &P::Input, o), json::Field("output", &P::Output, o),
                        json::Field("errorText", &P::ErrorText, o),
                        json::Field("providerExecuted", &P::ProviderExecuted, o),
                        json::Field("sourceId", &P::SourceID, o), json::Field("url", &P::URL, o),
                        json::Field("title", &P::Title, o), json::Field("filename", &P::Filename, o),
                        json::Field("mediaType", &P::MediaType, o), json::Field("id", &P::ID, o),
                        json::Field("data", &P::Data, o),
                        json::Field("providerMetadata", &P::ProviderMetadata, o));
  }
};

struct UIMessage {
  std::string ID;
  std::string Role;
  json::Value Metadata;
  std::vector<UIMessagePart> Parts;

  // The texts of the parts of type "text", joined in order without a
  // separator; "" without parts.
  std::string GetContent() const;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("id", &UIMessage::ID), json::Field("role", &UIMessage::Role),
                        json::Field("metadata", &UIMessage::Metadata, o),
                        json::Field("parts", &UIMessage::Parts, o));
  }
};

// No key is omitted: absent messages are written as null.
struct UIChat {
  std::string ChatId;
  std::string APIType;
  std::string Model;
  std::string APIVersion;
  std::optional<std::vector<UIMessage>> Messages;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("chatid", &UIChat::ChatId), json::Field("apitype", &UIChat::APIType),
                        json::Field("model", &UIChat::Model), json::Field("apiversion", &UIChat::APIVersion),
                        json::Field("messages", &UIChat::Messages));
  }
};

struct RateLimitInfo {
  int64_t Req = 0;
  int64_t ReqLimit = 0;
  int64_t PReq = 0;
  int64_t PReqLimit = 0;
  int64_t ResetEpoch = 0;
  bool Unknown = false;

  static constexpr auto JsonFields() {
    using R = RateLimitInfo;
    return json::Fields(json::Field("req", &R::Req), json::Field("reqlimit", &R::ReqLimit),
                        json::Field("preq", &R::PReq), json::Field("preqlimit", &R::PReqLimit),
                        json::Field("resetepoch", &R::ResetEpoch),
                        json::Field("unknown", &R::Unknown, json::kOmitEmpty));
  }
};

}  // namespace uctypes
