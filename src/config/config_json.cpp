// The JSON form of config.json: read with the shared record reader (object or
// positional array form, unknown keys skipped, defaults for the optional
// keys), written compact and laid out pretty.

#include "config/config.h"
#include "protocol/json_pretty.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace palix::protocol {

// Every preference key is defaulted, so a file that lacks `security_preferences`, or has only some
// of its keys, still decodes, with the member initialisers filling the gaps.
template <>
struct RecordInfo<cli::SecurityPreferences> {
  using P = cli::SecurityPreferences;
  static constexpr std::string_view type_text = "struct SecurityPreferences";
  // The tuple order is also the position order of the array form, so reordering entries changes
  // how positional files decode.
  static constexpr auto fields = std::tuple{
      defaulted<Bool>("allow_wsl_windows_drives", &P::allow_wsl_windows_drives),
      defaulted<Bool>("allow_wsl_fstab", &P::allow_wsl_fstab),
      defaulted<Bool>("allow_wsl_interop", &P::allow_wsl_interop),
      defaulted<Bool>("allow_wsl_windows_path", &P::allow_wsl_windows_path),
      defaulted<Bool>("allow_lima_host_mounts", &P::allow_lima_host_mounts),
      defaulted<Bool>("allow_lima_ssh_agent_forwarding", &P::allow_lima_ssh_agent_forwarding),
  };
};

// The three service addresses fall back to the build defaults. The device, roots and both
// permissions are required, so a file missing any of them fails to decode.
template <>
struct RecordInfo<cli::CliConfig> {
  using C = cli::CliConfig;
  static constexpr std::string_view type_text = "struct CliConfig";
  static constexpr auto fields = std::tuple{
      defaulted<Str>("api_origin", &C::api_origin),
      defaulted<Str>("app_origin", &C::app_origin),
      defaulted<Str>("gateway_ws", &C::gateway_ws),
      required<Str>("device_id", &C::device_id),
      required<Str>("device_name", &C::device_name),
      required<List<Str>>("allowed_roots", &C::allowed_roots),
      required<Bool>("allow_mutations", &C::allow_mutations),
      required<Bool>("allow_execution", &C::allow_execution),
      defaulted<Rec<cli::SecurityPreferences>>("security_preferences", &C::security_preferences),
  };
};

}  // namespace palix::protocol

namespace palix::cli {

// The keys and their order must match the `RecordInfo` specialisation above. A new field needs an
// entry in both places, or it is written but not read, or read but not written.
void write_json(protocol::JsonWriter& w, const SecurityPreferences& p) {
  w.begin_object();
  w.field("allow_wsl_windows_drives", p.allow_wsl_windows_drives);
  w.field("allow_wsl_fstab", p.allow_wsl_fstab);
  w.field("allow_wsl_interop", p.allow_wsl_interop);
  w.field("allow_wsl_windows_path", p.allow_wsl_windows_path);
  w.field("allow_lima_host_mounts", p.allow_lima_host_mounts);
  w.field("allow_lima_ssh_agent_forwarding", p.allow_lima_ssh_agent_forwarding);
  w.end_object();
}

void write_json(protocol::JsonWriter& w, const CliConfig& c) {
  w.begin_object();
  w.field("api_origin", c.api_origin);
  w.field("app_origin", c.app_origin);
  w.field("gateway_ws", c.gateway_ws);
  w.field("device_id", c.device_id);
  w.field("device_name", c.device_name);
  w.field("allowed_roots", c.allowed_roots);
  w.field("allow_mutations", c.allow_mutations);
  w.field("allow_execution", c.allow_execution);
  w.field("security_preferences", c.security_preferences);
  w.end_object();
}

// Any decode error, such as a missing required key or a wrong type, comes back from the shared
// reader unchanged.
Result<CliConfig> decode_config(std::string_view json) { return protocol::decode_json<protocol::Rec<CliConfig>>(json); }

// `to_json` builds the compact form through the `write_json` overloads above, and `to_pretty_json`
// then lays it out.
std::string encode_config(const CliConfig& config) { return protocol::to_pretty_json(protocol::to_json(config)); }

}  // namespace palix::cli
