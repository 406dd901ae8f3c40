/*
 * Runs the masking commands and writes their result as JSON. Both commands turn absent lists into
 * empty ones and meet in mask_run, which does the work on a blocking thread and answers either an
 * error sentence or the object built by mask_result_json. Only the command for extracted documents
 * first puts its text through extracted_document_check. The JSON writers append to one shared
 * string, so the order of the calls is the order of the keys, and a nested writer must be closed
 * before its parent continues.
 */
#include "masking/commands/mask_commands.hpp"

#include <utility>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/json/writer.hpp"
#include "masking/commands/vault_commands.hpp"

namespace tessary::masking {

namespace {

void write_name(std::string& out, std::string_view name) { json::write_string(out, name); }

// Serves both the candidates and the residual list, which therefore keep the same shape. An empty
// vector still gives an array, so the key is present either way.
void write_candidates(std::string& out, const std::vector<CandidateEntry>& entries) {
  json::ArrayWriter list(out);
  for (const CandidateEntry& entry : entries) {
    json::ObjectWriter object(list.element());
    write_name(object.key("kind"), kind_name(entry.kind));
    json::write_u64(object.key("start"), entry.start);
    json::write_u64(object.key("end"), entry.end);
    json::write_string(object.key("text"), entry.text);
    write_name(object.key("certainty"), certainty_name(entry.certainty));
    json::write_string(object.key("detector"), entry.detector);
    json::write_string(object.key("reason"), entry.reason);
    object.close();
  }
  list.close();
}

// Takes its arguments by value and moves them into the job, because the coroutine and the job may
// outlast the caller's own variables.
boost::asio::awaitable<shell::Outcome> mask_run(std::shared_ptr<VaultStore> store,
                                                std::optional<std::string> vault_id,
                                                std::string text, std::vector<Promotion> promotions,
                                                std::uint64_t unmasked_attachments,
                                                std::vector<MentionSpan> mentions) {
  // The store's locks are plain mutexes: the whole operation runs on one blocking thread.
  auto job = [store, vault_id = std::move(vault_id), text = std::move(text),
              promotions = std::move(promotions), unmasked_attachments,
              mentions = std::move(mentions)]() mutable {
    // The job holds its own shared_ptr, so the store stays alive until the masking ends. Moving
    // vault_id out is why the lambda is mutable, and it makes the job good for one run only.
    return mask_in_vault(*store, std::move(vault_id), text, promotions, unmasked_attachments,
                         mentions);
  };
  const auto result = co_await async::run_blocking(std::move(job));
  // The error is already worded for the reader and only needs wrapping as a sentence.
  if (!result) co_return std::unexpected(shell::error_sentence(result.error()));
  co_return shell::Answer::raw_json(mask_result_json(*result));
}

}  // namespace

// Reads the result without changing it. Strings go through the JSON writer, which has to escape
// quotes and control characters that a document may contain.
std::string mask_result_json(const MaskResult& result) {
  std::string out;
  json::ObjectWriter top(out);
  json::write_string(top.key("text"), result.text);
  json::write_string(top.key("vaultId"), result.vault_id);
  {
    json::ArrayWriter list(top.key("masked"));
    for (const MaskedEntry& entry : result.masked) {
      json::ObjectWriter object(list.element());
      write_name(object.key("kind"), kind_name(entry.kind));
      // Byte offsets into the text as it was before masking, with end exclusive; a letter such as
      // ı counts as two.
      json::write_u64(object.key("start"), entry.start);
      json::write_u64(object.key("end"), entry.end);
      json::write_string(object.key("original"), entry.original);
      json::write_string(object.key("placeholder"), entry.placeholder);
      write_name(object.key("certainty"), certainty_name(entry.certainty));
      json::write_string(object.key("detector"), entry.detector);
      object.close();
    }
    list.close();
  }
  write_candidates(top.key("candidates"), result.candidates);
  write_candidates(top.key("residual"), result.residual);
  // key gives back the output buffer, so the bare literal lands right after the key, without
  // quotes.
  top.key("clean").append(result.clean ? "true" : "false");
  {
    const MaskingReceipt& receipt = result.receipt;
    json::ObjectWriter object(top.key("receipt"));
    json::write_string(object.key("detector"), kReceiptDetector);
    json::write_string(object.key("locale"), kReceiptLocale);
    json::ObjectWriter counts(object.key("counts"));
    // The keys are placeholder prefixes: two masked persons give {"KISI":2}. Their order is the
    // order in which the container is walked.
    for (const auto& [prefix, count] : receipt.counts) json::write_u64(counts.key(prefix), count);
    counts.close();
    // A number here, although the top-level key of the same name holds a list.
    json::write_u64(object.key("candidates"), receipt.candidates);
    json::write_u64(object.key("promoted"), receipt.promoted);
    json::write_u64(object.key("unmaskedAttachments"), receipt.unmasked_attachments);
    object.close();
  }
  {
    json::ArrayWriter list(top.key("excludedMentions"));
    for (const ExcludedMention& mention : result.excluded_mentions) {
      json::ObjectWriter object(list.element());
      json::write_u64(object.key("start"), mention.start);
      json::write_u64(object.key("end"), mention.end);
      json::write_string(object.key("text"), mention.text);
      json::write_string(object.key("id"), mention.id);
      object.close();
    }
    list.close();
  }
  json::write_string(top.key("leaseId"), result.lease_id);
  top.close();
  return out;
}

// Answers plain words, not yet an error sentence; the caller wraps them. Blankness is tested
// first, so a very long text of blanks is reported as having nothing to read.
std::optional<std::string> extracted_document_check(std::string_view text) {
  if (text_is_blank(text)) {
    return std::string(
        "that document has no text to read — it is probably a scan, and masking cannot see "
        "inside an image yet, so nothing was sent");
  }
  // The size is in bytes, not letters, and a text of exactly the limit passes.
  if (text.size() > kMaskTextLimit) {
    // Both figures are rounded down to whole KB: 2,100,000 bytes are reported as 2050.
    return fmt::format(
        "that document holds about {} KB of text, past the {} KB that can be masked in one pass "
        "— nothing was sent",
        text.size() / 1024, kMaskTextLimit / 1024);
  }
  return std::nullopt;
}

// Does not apply extracted_document_check; a refusal here comes from mask_in_vault, through
// mask_run.
boost::asio::awaitable<shell::Outcome> mask_text(std::string text,
                                                 std::optional<std::string> vault_id,
                                                 std::optional<std::vector<Promotion>> promote,
                                                 std::uint64_t unmasked_attachments,
                                                 std::optional<std::vector<MentionSpan>> mentions,
                                                 std::shared_ptr<VaultStore> store) {
  // The optional must be tested before it is read, since dereferencing an empty one is undefined.
  // Absent and empty lists are the same from here on.
  std::vector<Promotion> promotions;
  if (promote) promotions = std::move(*promote);
  std::vector<MentionSpan> marked;
  if (mentions) marked = std::move(*mentions);
  co_return co_await mask_run(std::move(store), std::move(vault_id), std::move(text),
                              std::move(promotions), unmasked_attachments, std::move(marked));
}

boost::asio::awaitable<shell::Outcome> mask_extracted_document(
    std::string text, std::optional<std::string> vault_id,
    std::optional<std::vector<MentionSpan>> mentions, std::shared_ptr<VaultStore> store) {
  // Only looks at the text, which is still whole when it is moved into mask_run below.
  if (auto refused = extracted_document_check(text)) {
    co_return std::unexpected(shell::error_sentence(*refused));
  }
  // This command takes neither promotions nor an attachment count, so mask_run gets an empty list
  // and 0.
  std::vector<Promotion> none;
  std::vector<MentionSpan> marked;
  if (mentions) marked = std::move(*mentions);
  co_return co_await mask_run(std::move(store), std::move(vault_id), std::move(text),
                              std::move(none), 0, std::move(marked));
}

}  // namespace tessary::masking
