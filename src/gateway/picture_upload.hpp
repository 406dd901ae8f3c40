/*
 * Declares the three picture upload commands and the metadata records that travel beside the
 * picture. A command decodes its record through the RecordTraits specialization at the end, which
 * ties the JSON key names to the members. The id in a record goes into the request path, while the
 * file name and content type describe the multipart part.
 */
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

// Avatar and logo uploads: the picture as one multipart part "file", POSTed to the api with the
// bearer; the service's JSON reply as it is. Failures answer with the GatewayError object.
namespace tessary::gateway {

// An upload whose metadata lacks "agentId" is refused with a missing field error before anything
// is sent.
struct AgentAvatarMeta {
  std::string agent_id;
  std::string filename;
  // Must read as type "/" subtype with optional parameters; "png" alone is refused.
  std::string content_type;
};

struct OrgLogoMeta {
  std::string org_id;
  std::string filename;
  std::string content_type;
};

// Carries no id, because the path names the signed-in member as "me".
struct AvatarMeta {
  std::string filename;
  std::string content_type;
};

boost::asio::awaitable<shell::Outcome> agent_upload_avatar_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state);
boost::asio::awaitable<shell::Outcome> org_upload_logo_command(shell::Payload body,
                                                               shell::Headers headers,
                                                               std::shared_ptr<GatewayState> state);
boost::asio::awaitable<shell::Outcome> members_upload_avatar_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state);

}  // namespace tessary::gateway

// Maps the camelCase keys of the page's JSON to the members; renaming a key here changes what the
// page has to send, whereas renaming a member does not.
template <>
struct tessary::json::RecordTraits<tessary::gateway::AgentAvatarMeta> {
  using M = tessary::gateway::AgentAvatarMeta;
  static constexpr std::string_view kName = "AgentAvatarMeta";
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &M::agent_id), field("filename", &M::filename),
                      field("contentType", &M::content_type));
};

template <>
struct tessary::json::RecordTraits<tessary::gateway::OrgLogoMeta> {
  using M = tessary::gateway::OrgLogoMeta;
  static constexpr std::string_view kName = "OrgLogoMeta";
  static constexpr auto kFields =
      std::make_tuple(field("orgId", &M::org_id), field("filename", &M::filename),
                      field("contentType", &M::content_type));
};

template <>
struct tessary::json::RecordTraits<tessary::gateway::AvatarMeta> {
  using M = tessary::gateway::AvatarMeta;
  static constexpr std::string_view kName = "AvatarMeta";
  static constexpr auto kFields =
      std::make_tuple(field("filename", &M::filename), field("contentType", &M::content_type));
};
