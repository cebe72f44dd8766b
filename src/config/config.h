#pragma once
// `palix`'s private state: the state directory in the user's home, the saved
// configuration "config.json" in it, and the path of the device identity file.
//
//   auto config = load_config();            // fails when absent or invalid
//   config->allow_mutations = false;
//   if (auto saved = save_config(*config); !saved) return saved;

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_target.h"
#include "common/error.h"
#include "identity/device_identity.h"

namespace palix::cli {

/// Host-integration choices the workspace doctor holds the host against. They
/// never reach the agent.
struct SecurityPreferences {
  bool allow_wsl_windows_drives = true;
  bool allow_wsl_fstab = false;
  bool allow_wsl_interop = false;
  bool allow_wsl_windows_path = false;
  bool allow_lima_host_mounts = false;
  bool allow_lima_ssh_agent_forwarding = false;

  /// True when every preference is off (the strongest isolation).
  bool all_off() const;
  bool operator==(const SecurityPreferences&) const = default;
};

/// The saved configuration, in the key order of the file.
/// A default-constructed one holds the defaults of the three service addresses.
struct CliConfig {
  std::string api_origin{build::kDefaultApiOrigin};
  std::string app_origin{build::kDefaultAppOrigin};
  std::string gateway_ws{build::kDefaultGateway};
  std::string device_id;
  std::string device_name;
  std::vector<std::string> allowed_roots;
  bool allow_mutations = false;
  bool allow_execution = false;
  SecurityPreferences security_preferences;

  bool operator==(const CliConfig&) const = default;
};

/// The service's defaults, used when neither the environment nor a saved
/// configuration names a value.
std::string default_api_origin();
std::string default_app_origin();
std::string default_gateway();

/// `HOME` as a path. Fails with "user home directory is required" when it is
/// unset or empty (an empty one would put private files in the working directory).
Result<std::filesystem::path> home_dir();
/// The state directory: HOME/Library/Application Support/PALIX Remote Control.
/// Computed afresh on every call.
Result<std::filesystem::path> config_dir();
/// The configuration file in the state directory.
Result<std::filesystem::path> config_path();
/// The device identity file in the state directory; creates nothing.
Result<std::filesystem::path> identity_path();
/// The device identity from `identity_path()`, generated and saved when the
/// file is missing.
Result<identity::DeviceIdentity> load_device_identity();

/// Makes `path` (and missing ancestors) exist and gives it mode 0700. Refuses
/// a symbolic link with "private state directory must not be a symlink".
Result<void> prepare_private_directory(const std::filesystem::path& path);

/// Succeeds when nothing exists at `path` or it is a regular file; a link,
/// directory or other object fails with
/// "CLI configuration must be a regular file, not a symlink or directory".
Result<void> require_config_target(const std::filesystem::path& path);

/// Decodes the text of a configuration file. Errors are the JSON reader's,
/// with line and column.
Result<CliConfig> decode_config(std::string_view json);
/// The pretty JSON form of `config`, without the final line end.
std::string encode_config(const CliConfig& config);

/// Reads and decodes "config.json". A missing file is an error like any other.
Result<CliConfig> load_config();

/// The steps of a save, in order; a save hook sees each before it runs.
enum class SaveStep { CreateTemp, Write, Sync, Recheck, Rename, SyncDirectory };
/// Called before each step of a save; an error acts as if the step had failed
/// (which aborts the save, except for the directory sync after the rename).
/// Lets tests interrupt a save at any point.
using SaveHook = std::function<Result<void>(SaveStep)>;

/// Writes `config` as "config.json" atomically: a private temporary file beside
/// it, flushed to disk, then renamed over the target. On failure the previous
/// file is untouched and the temporary file is removed.
Result<void> save_config(const CliConfig& config);
Result<void> save_config(const CliConfig& config, const SaveHook& hook);

}  // namespace palix::cli
