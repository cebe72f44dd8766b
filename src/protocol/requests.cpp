#include "protocol/requests.h"

#include <limits>

namespace palix::protocol {

// ---- Field tables, in declaration order ----

template <>
struct RecordInfo<FileReadSpec> {
  static constexpr std::string_view type_text = "struct FileReadSpec";
  static constexpr auto fields = std::tuple{required<Str>("path", &FileReadSpec::path),
                                            optional_trailing<Usize>("max_bytes", &FileReadSpec::max_bytes),
                                            optional_trailing<Usize>("start_line", &FileReadSpec::start_line),
                                            optional_trailing<Usize>("max_lines", &FileReadSpec::max_lines),
                                            optional_trailing<Usize>("tail_lines", &FileReadSpec::tail_lines)};
};
template <>
struct RecordInfo<TextPatchEdit> {
  static constexpr std::string_view type_text = "struct TextPatchEdit";
  static constexpr auto fields =
      std::tuple{required<Str>("old", &TextPatchEdit::old_text), required<Str>("new", &TextPatchEdit::new_text),
                 required<Usize>("expected_occurrences", &TextPatchEdit::expected_occurrences)};
};
template <>
struct RecordInfo<FilePatchSpec> {
  static constexpr std::string_view type_text = "struct FilePatchSpec";
  static constexpr auto fields = std::tuple{required<Str>("path", &FilePatchSpec::path),
                                            required<Str>("expected_sha256", &FilePatchSpec::expected_sha256),
                                            required<List<Rec<TextPatchEdit>>>("edits", &FilePatchSpec::edits)};
};
template <>
struct RecordInfo<ProcessBatchCommand> {
  static constexpr std::string_view type_text = "struct ProcessBatchCommand";
  static constexpr auto fields = std::tuple{required<Str>("program", &ProcessBatchCommand::program),
                                            defaulted<List<Str>>("args", &ProcessBatchCommand::args)};
};

using R = JobRequest;

template <>
struct RecordInfo<R::StatPath> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StatPath";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::StatPath::path)};
};
template <>
struct RecordInfo<R::ListDirectory> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ListDirectory";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::ListDirectory::path),
                                            required<Usize>("max_entries", &R::ListDirectory::max_entries),
                                            required<Usize>("max_depth", &R::ListDirectory::max_depth)};
};
template <>
struct RecordInfo<R::ReadFile> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ReadFile";
  static constexpr auto fields = std::tuple{
      required<Str>("path", &R::ReadFile::path), required<Usize>("max_bytes", &R::ReadFile::max_bytes),
      optional<Usize>("start_line", &R::ReadFile::start_line), optional<Usize>("max_lines", &R::ReadFile::max_lines),
      optional<Usize>("tail_lines", &R::ReadFile::tail_lines)};
};
template <>
struct RecordInfo<R::ReadFiles> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ReadFiles";
  static constexpr auto fields = std::tuple{required<List<Str>>("paths", &R::ReadFiles::paths),
                                            defaulted<List<Rec<FileReadSpec>>>("files", &R::ReadFiles::files),
                                            required<Usize>("max_bytes_each", &R::ReadFiles::max_bytes_each)};
};
template <>
struct RecordInfo<R::PatchFile> {
  static constexpr std::string_view type_text = "struct variant JobRequest::PatchFile";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::PatchFile::path),
                                            required<Str>("expected_sha256", &R::PatchFile::expected_sha256),
                                            required<List<Rec<TextPatchEdit>>>("edits", &R::PatchFile::edits)};
};
template <>
struct RecordInfo<R::PatchFiles> {
  static constexpr std::string_view type_text = "struct variant JobRequest::PatchFiles";
  static constexpr auto fields = std::tuple{required<List<Rec<FilePatchSpec>>>("files", &R::PatchFiles::files)};
};
template <>
struct RecordInfo<R::SearchPaths> {
  static constexpr std::string_view type_text = "struct variant JobRequest::SearchPaths";
  static constexpr auto fields =
      std::tuple{required<Str>("root", &R::SearchPaths::root), required<Str>("query", &R::SearchPaths::query),
                 required<Usize>("max_results", &R::SearchPaths::max_results),
                 required<Usize>("max_depth", &R::SearchPaths::max_depth)};
};
template <>
struct RecordInfo<R::WriteFile> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WriteFile";
  static constexpr auto fields =
      std::tuple{required<Str>("path", &R::WriteFile::path), required<Str>("content", &R::WriteFile::content),
                 required<Enum<WriteMode>>("mode", &R::WriteFile::mode)};
};
template <>
struct RecordInfo<R::WriteFileChecked> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WriteFileChecked";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::WriteFileChecked::path),
                                            required<Str>("content", &R::WriteFileChecked::content),
                                            required<Enum<WriteMode>>("mode", &R::WriteFileChecked::mode),
                                            optional<Str>("expected_sha256", &R::WriteFileChecked::expected_sha256),
                                            required<Bool>("create_only", &R::WriteFileChecked::create_only),
                                            required<Bool>("must_exist", &R::WriteFileChecked::must_exist)};
};
template <>
struct RecordInfo<R::CreateDirectory> {
  static constexpr std::string_view type_text = "struct variant JobRequest::CreateDirectory";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::CreateDirectory::path)};
};
template <>
struct RecordInfo<R::MovePath> {
  static constexpr std::string_view type_text = "struct variant JobRequest::MovePath";
  static constexpr auto fields = std::tuple{required<Str>("source", &R::MovePath::source),
                                            required<Str>("destination", &R::MovePath::destination)};
};
template <>
struct RecordInfo<R::MovePathChecked> {
  static constexpr std::string_view type_text = "struct variant JobRequest::MovePathChecked";
  static constexpr auto fields =
      std::tuple{required<Str>("source", &R::MovePathChecked::source),
                 required<Str>("destination", &R::MovePathChecked::destination),
                 optional<Str>("expected_sha256", &R::MovePathChecked::expected_sha256),
                 optional<Enum<FileKind>>("expected_kind", &R::MovePathChecked::expected_kind)};
};
template <>
struct RecordInfo<R::CopyPath> {
  static constexpr std::string_view type_text = "struct variant JobRequest::CopyPath";
  static constexpr auto fields =
      std::tuple{required<Str>("source", &R::CopyPath::source), required<Str>("destination", &R::CopyPath::destination),
                 required<Bool>("recursive", &R::CopyPath::recursive)};
};
template <>
struct RecordInfo<R::RemovePath> {
  static constexpr std::string_view type_text = "struct variant JobRequest::RemovePath";
  static constexpr auto fields =
      std::tuple{required<Str>("path", &R::RemovePath::path), required<Bool>("recursive", &R::RemovePath::recursive),
                 optional<Str>("expected_sha256", &R::RemovePath::expected_sha256),
                 optional<Enum<FileKind>>("expected_kind", &R::RemovePath::expected_kind)};
};
template <>
struct RecordInfo<R::WorkContext> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WorkContext";
  static constexpr auto fields = std::tuple{required<Str>("path", &R::WorkContext::path)};
};
template <>
struct RecordInfo<R::ListProcesses> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ListProcesses";
  static constexpr auto fields = std::tuple{optional<Str>("query", &R::ListProcesses::query),
                                            required<Usize>("max_results", &R::ListProcesses::max_results)};
};
template <>
struct RecordInfo<R::InspectProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::InspectProcess";
  static constexpr auto fields = std::tuple{required<U32>("pid", &R::InspectProcess::pid)};
};
template <>
struct RecordInfo<R::RunProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::RunProcess";
  static constexpr auto fields =
      std::tuple{required<Str>("program", &R::RunProcess::program), required<List<Str>>("args", &R::RunProcess::args),
                 required<Str>("cwd", &R::RunProcess::cwd), required<U64>("timeout_ms", &R::RunProcess::timeout_ms),
                 required<Usize>("max_output_bytes", &R::RunProcess::max_output_bytes)};
};
template <>
struct RecordInfo<R::StartProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StartProcess";
  static constexpr auto fields =
      std::tuple{optional<Str>("process_id", &R::StartProcess::process_id),
                 optional<Str>("idempotency_key", &R::StartProcess::idempotency_key),
                 required<Str>("program", &R::StartProcess::program),
                 required<List<Str>>("args", &R::StartProcess::args), required<Str>("cwd", &R::StartProcess::cwd)};
};
template <>
struct RecordInfo<R::StartProcessBatch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StartProcessBatch";
  static constexpr auto fields =
      std::tuple{optional<Str>("batch_id", &R::StartProcessBatch::batch_id),
                 optional<Str>("idempotency_key", &R::StartProcessBatch::idempotency_key),
                 required<List<Rec<ProcessBatchCommand>>>("commands", &R::StartProcessBatch::commands),
                 required<Str>("cwd", &R::StartProcessBatch::cwd),
                 required<Usize>("concurrency", &R::StartProcessBatch::concurrency)};
};
template <>
struct RecordInfo<R::StatusProcessBatch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StatusProcessBatch";
  static constexpr auto fields = std::tuple{required<Str>("batch_id", &R::StatusProcessBatch::batch_id)};
};
template <>
struct RecordInfo<R::WaitProcessBatch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WaitProcessBatch";
  static constexpr auto fields = std::tuple{required<Str>("batch_id", &R::WaitProcessBatch::batch_id),
                                            required<U64>("wait_ms", &R::WaitProcessBatch::wait_ms)};
};
template <>
struct RecordInfo<R::StopProcessBatch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StopProcessBatch";
  static constexpr auto fields = std::tuple{required<Str>("batch_id", &R::StopProcessBatch::batch_id)};
};
template <>
struct RecordInfo<R::StatusProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StatusProcess";
  static constexpr auto fields = std::tuple{required<Str>("process_id", &R::StatusProcess::process_id)};
};
template <>
struct RecordInfo<R::WaitProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WaitProcess";
  static constexpr auto fields = std::tuple{required<Str>("process_id", &R::WaitProcess::process_id),
                                            required<U64>("wait_ms", &R::WaitProcess::wait_ms)};
};
template <>
struct RecordInfo<R::ReadProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ReadProcess";
  static constexpr auto fields = std::tuple{required<Str>("process_id", &R::ReadProcess::process_id),
                                            required<Usize>("max_bytes", &R::ReadProcess::max_bytes),
                                            required<U64>("wait_ms", &R::ReadProcess::wait_ms),
                                            optional<U64>("stdout_cursor", &R::ReadProcess::stdout_cursor),
                                            optional<U64>("stderr_cursor", &R::ReadProcess::stderr_cursor),
                                            optional<Usize>("tail_bytes", &R::ReadProcess::tail_bytes)};
};
template <>
struct RecordInfo<R::StopProcess> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StopProcess";
  static constexpr auto fields = std::tuple{required<Str>("process_id", &R::StopProcess::process_id)};
};
template <>
struct RecordInfo<R::StartSearch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StartSearch";
  static constexpr auto fields = std::tuple{optional<Str>("search_id", &R::StartSearch::search_id),
                                            required<Str>("root", &R::StartSearch::root),
                                            required<Enum<SearchType>>("search_type", &R::StartSearch::search_type),
                                            required<Str>("query", &R::StartSearch::query),
                                            required<Bool>("literal", &R::StartSearch::literal),
                                            required<Bool>("ignore_case", &R::StartSearch::ignore_case),
                                            required<List<Str>>("file_globs", &R::StartSearch::file_globs),
                                            required<Bool>("include_hidden", &R::StartSearch::include_hidden),
                                            required<Usize>("max_results", &R::StartSearch::max_results),
                                            required<Usize>("max_depth", &R::StartSearch::max_depth),
                                            required<Usize>("context_lines", &R::StartSearch::context_lines),
                                            defaulted<Usize>("first_page_length", &R::StartSearch::first_page_length),
                                            defaulted<U64>("first_page_wait_ms", &R::StartSearch::first_page_wait_ms)};
};
template <>
struct RecordInfo<R::ReadSearch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ReadSearch";
  static constexpr auto fields = std::tuple{
      required<Str>("search_id", &R::ReadSearch::search_id), required<Usize>("offset", &R::ReadSearch::offset),
      required<Usize>("length", &R::ReadSearch::length), required<U64>("wait_ms", &R::ReadSearch::wait_ms)};
};
template <>
struct RecordInfo<R::StopSearch> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StopSearch";
  static constexpr auto fields = std::tuple{required<Str>("search_id", &R::StopSearch::search_id)};
};
template <>
struct RecordInfo<R::StartTerminal> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StartTerminal";
  static constexpr auto fields = std::tuple{optional<Str>("session_id", &R::StartTerminal::session_id),
                                            required<Str>("cwd", &R::StartTerminal::cwd)};
};
template <>
struct RecordInfo<R::WriteTerminal> {
  static constexpr std::string_view type_text = "struct variant JobRequest::WriteTerminal";
  static constexpr auto fields = std::tuple{required<Str>("session_id", &R::WriteTerminal::session_id),
                                            required<Str>("input", &R::WriteTerminal::input)};
};
template <>
struct RecordInfo<R::ReadTerminal> {
  static constexpr std::string_view type_text = "struct variant JobRequest::ReadTerminal";
  static constexpr auto fields = std::tuple{
      required<Str>("session_id", &R::ReadTerminal::session_id),
      required<Usize>("max_bytes", &R::ReadTerminal::max_bytes), required<U64>("wait_ms", &R::ReadTerminal::wait_ms),
      optional<U64>("cursor", &R::ReadTerminal::cursor), optional<Usize>("tail_bytes", &R::ReadTerminal::tail_bytes)};
};
template <>
struct RecordInfo<R::InteractTerminal> {
  static constexpr std::string_view type_text = "struct variant JobRequest::InteractTerminal";
  static constexpr auto fields = std::tuple{required<Str>("session_id", &R::InteractTerminal::session_id),
                                            required<Str>("input", &R::InteractTerminal::input),
                                            required<Usize>("max_bytes", &R::InteractTerminal::max_bytes),
                                            required<U64>("wait_ms", &R::InteractTerminal::wait_ms),
                                            optional<U64>("cursor", &R::InteractTerminal::cursor),
                                            optional<Usize>("tail_bytes", &R::InteractTerminal::tail_bytes)};
};
template <>
struct RecordInfo<R::StopTerminal> {
  static constexpr std::string_view type_text = "struct variant JobRequest::StopTerminal";
  static constexpr auto fields = std::tuple{required<Str>("session_id", &R::StopTerminal::session_id)};
};

// ---- Reading the body of each kind ----

namespace {

// The body is what remains of the request after its kind: an object of the
// other members, or an array of the elements after the kind name.
template <size_t I>
JsonResult<JobRequest> read_body(JsonValue& body) {
  using Kind = std::variant_alternative_t<I, JobRequest::Variant>;
  if constexpr (std::is_empty_v<Kind>) {
    // Kinds without fields: any object; an array must be empty.
    if (body.is_array() && !body.as_array().empty()) {
      return std::unexpected(invalid_length_error(body.as_array().size(), element_count_text(0)));
    }
    return JobRequest(Kind{});
  } else {
    ValueReader reader(body);
    auto record = read_record<Kind>(reader);
    if (!record) return std::unexpected(std::move(record.error()));
    return JobRequest(std::move(*record));
  }
}

using BodyReader = JsonResult<JobRequest> (*)(JsonValue&);

constexpr auto kBodyReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<BodyReader, sizeof...(I)>{&read_body<I>...};
}
(std::make_index_sequence<kRequestKinds.size()>{});

}  // namespace

template <class S>
JsonResult<JobRequest> read_job_request(S& source) {
  auto form = source.begin_compound("internally tagged enum JobRequest");
  if (!form) return std::unexpected(std::move(form.error()));
  std::optional<size_t> kind;
  JsonValue body;
  if (*form == Form::object) {
    JsonValue::Object rest;
    auto r = source.members([&](std::string_view key, auto& value) -> JsonResult<void> {
      if (key == "kind") {
        if (kind) return std::unexpected(duplicate_field_error("kind"));
        auto k = value.read_identifier(kRequestKindNames.data(), kRequestKindNames.size());
        if (!k) return std::unexpected(std::move(k.error()));
        kind = *k;
        return {};
      }
      std::string name(key);
      auto v = value.read_buffered();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.emplace_back(std::move(name), std::move(*v));
      return {};
    });
    if (r && !kind) r = std::unexpected(missing_field_error("kind"));
    r = source.end_object(std::move(r));
    if (!r) return std::unexpected(std::move(r.error()));
    body = JsonValue::make_object(std::move(rest));
  } else {
    JsonValue::Array rest;
    auto count = source.elements(std::numeric_limits<size_t>::max(), [&](size_t k, auto& element) -> JsonResult<void> {
      if (k == 0) {
        auto id = element.read_identifier(kRequestKindNames.data(), kRequestKindNames.size());
        if (!id) return std::unexpected(std::move(id.error()));
        kind = *id;
        return {};
      }
      auto v = element.read_buffered();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.push_back(std::move(*v));
      return {};
    });
    JsonResult<void> r;
    if (!count) {
      r = std::unexpected(std::move(count.error()));
    } else if (*count == 0) {
      r = std::unexpected(missing_field_error("kind"));
    }
    r = source.end_array(std::move(r), count ? *count : 0);
    if (!r) return std::unexpected(std::move(r.error()));
    body = JsonValue::make_array(std::move(rest));
  }
  // Errors in the body carry no position: the enclosing record places them.
  return kBodyReaders[*kind](body);
}

template JsonResult<JobRequest> read_job_request<JsonReader>(JsonReader&);
template JsonResult<JobRequest> read_job_request<ValueReader>(ValueReader&);

}  // namespace palix::protocol
