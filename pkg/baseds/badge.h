// Badges: the marks the host shows on a block or tab, carried by "badge"
// events, by the reply of "getallbadges" and by "badgewatchpid".
//
// JSON: keys in declaration order; Color and PidLinked on a Badge, and
// everything but ORef on a BadgeEvent, are omitted when empty. A BadgeEvent
// either clears (Clear, ClearAll, ClearById) or sets a Badge.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"

namespace baseds {

struct Badge {
  std::string BadgeId;  // a time-ordered UUID when the badge command makes it
  std::string Icon;
  std::string Color;
  double Priority = 0;
  bool PidLinked = false;  // cleared when a watched process ends

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("badgeid", &Badge::BadgeId), json::Field("icon", &Badge::Icon),
                        json::Field("color", &Badge::Color, json::kOmitEmpty),
                        json::Field("priority", &Badge::Priority),
                        json::Field("pidlinked", &Badge::PidLinked, json::kOmitEmpty));
  }
  friend bool operator==(const Badge&, const Badge&) = default;
};

struct BadgeEvent {
  std::string ORef;  // the block or tab, in its "otype:oid" text form
  bool Clear = false;
  bool ClearAll = false;
  std::string ClearById;
  std::optional<baseds::Badge> Badge;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("oref", &BadgeEvent::ORef),
                        json::Field("clear", &BadgeEvent::Clear, o),
                        json::Field("clearall", &BadgeEvent::ClearAll, o),
                        json::Field("clearbyid", &BadgeEvent::ClearById, o),
                        json::Field("badge", &BadgeEvent::Badge, o));
  }
  friend bool operator==(const BadgeEvent&, const BadgeEvent&) = default;
};

// The "eventpublish" data of a badge event: the fields of the published
// event that are set, with the BadgeEvent record itself as its data, so that
// the event goes out as the record is, its keys in their declared order (a
// generic JSON value would sort them).
struct BadgePublishData {
  std::string Event = "badge";
  std::vector<std::string> Scopes;  // the badge's ORef
  BadgeEvent Data;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("event", &BadgePublishData::Event),
                        json::Field("scopes", &BadgePublishData::Scopes, json::kOmitEmpty),
                        json::Field("data", &BadgePublishData::Data));
  }
};

}  // namespace baseds
