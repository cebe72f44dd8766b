#pragma once
// The secret firewall between the gateway and the machine: whether a job
// request carries an authentication secret, and whether a finished result
// would reveal one. Every string field that can carry user data goes through
// the secret detector (file contents with their path as context); command
// lines also get a rule for credentials passed as option values. The answer is
// a plain yes or no: no field, kind or position of a hit is ever reported.
//
//   if (profile != SecurityProfile::developer &&
//       protocol_guard::request_contains_authentication_secret(envelope.request))
//     return JobResult::blocked(SecurityBlockKind::authentication_secret);

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::protocol_guard {

/// True when a job request carries an authentication secret in any of its texts.
bool request_contains_authentication_secret(const protocol::JobRequest& request);

/// True when a finished result would reveal a secret. `request_path` is the
/// path of the `read_file` request, as the gateway sent it, and is used as the
/// context of a `file` result's content only.
bool result_contains_authentication_secret(const protocol::JobResult& result,
                                           std::optional<std::string_view> request_path = std::nullopt);

/// A text a handler has already scanned and found clean, for the job running
/// on this thread: when the result guard meets the very same bytes (the same
/// buffer, unchanged: a read's content moved into its result) with a path of
/// the same detector context, it does not scan them again. Bytes that differ
/// (content cut at a limit, copied, decoded) are scanned again.
/// `forget_clean_scan` drops the note: the executor calls it before and after
/// each job, so that a note never outlives the job's buffers.
void forget_clean_scan();
void note_clean_scan(std::string_view text, std::optional<std::string_view> path);

/// True when a command line passes a credential as an option value ("-u",
/// "--password", "--token" and their kin, curl's "-uUSER:PASS", mysql's
/// "-pPASS"). Each argument is scanned on its own by the request guard too.
bool command_arguments_contain_secret(std::string_view program, std::span<const std::string> args);

/// True when a "user:password" text holds a password that is no placeholder.
bool userinfo_contains_password(std::string_view text);

bool process_contains_secret(const protocol::ProcessInfo& process);
bool search_info_contains_secret(const protocol::SearchInfo& search);
bool search_match_contains_secret(const protocol::SearchMatch& match);
bool search_read_contains_secret(const protocol::SearchRead& read);
bool metadata_contains_secret(const protocol::FileMetadata& metadata);

}  // namespace palix::protocol_guard
