// Route ids every role addresses: the router's control plane, the host's
// default and front-end routes, and the prefixes of the ids the roles bind
// ("job:" + job id, ...). Header only, so a client names a route without the
// router (pkg/kuvutil/kuvrouter.h says which ids can be bound).
#pragma once

#include <string_view>

namespace kuvrpc {

// A router's control plane; on the root router also kControlRootRoute.
inline constexpr std::string_view kControlRoute = "$control";
inline constexpr std::string_view kControlRootRoute = "$control:root";
// The route of a request that names none: the host.
inline constexpr std::string_view kDefaultRoute = "vornsrv";
// The host's front end (bells, notifications, views).
inline constexpr std::string_view kElectronRoute = "electron";

inline constexpr std::string_view kLinkRoutePrefix = "link:";
inline constexpr std::string_view kProcRoutePrefix = "proc:";
inline constexpr std::string_view kJobRoutePrefix = "job:";
inline constexpr std::string_view kConnRoutePrefix = "conn:";
inline constexpr std::string_view kTabRoutePrefix = "tab:";
inline constexpr std::string_view kFeBlockRoutePrefix = "feblock:";

}  // namespace kuvrpc
