#include "core/lookup/address_lookup.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include <fmt/format.h>

#include "core/async/spawn.hpp"

namespace tavro {
namespace {

using Answers = asio::experimental::concurrent_channel<void(asio::error_code, FetchedRecord)>;

asio::awaitable<void> fetch_one(std::shared_ptr<Answers> answers, LookupSource source, PeerId peer) {
  auto bytes = co_await source.fetch(peer);
  answers->try_send(asio::error_code{}, FetchedRecord{source.name, std::move(bytes)});
}

}  // namespace

LookupOutcome newest_valid_record(const std::vector<FetchedRecord>& fetched, const PeerId& peer, std::uint64_t now,
                                  std::uint64_t seen_seq) {
  LookupOutcome outcome;
  for (const auto& one : fetched) {
    if (!one.bytes) {
      outcome.problems.push_back(one.source + ": " + one.bytes.error().text());
      continue;
    }
    if (!*one.bytes) {
      outcome.problems.push_back(one.source + ": no record");
      continue;
    }
    auto record = verify_record(**one.bytes, peer, now);
    if (!record) {
      outcome.problems.push_back(one.source + ": " + record.error().text());
      continue;
    }
    if (record->seq < seen_seq) {
      outcome.problems.push_back(fmt::format("{}: an older record than one already seen (sequence {}, seen {})",
                                             one.source, record->seq, seen_seq));
      continue;
    }
    if (!outcome.record || is_newer(*record, *outcome.record)) outcome.record = std::move(*record);
  }
  return outcome;
}

asio::awaitable<LookupOutcome> resolve_address(asio::any_io_executor executor, std::vector<LookupSource> sources,
                                               PeerId peer, std::uint64_t seen_seq) {
  // Every source can answer without waiting for a reader, so a source that
  // answers after we stopped listening does not hang.
  auto answers = std::make_shared<Answers>(executor, sources.size());
  for (auto& source : sources)
    spawn_task(executor, "fetch an address record", fetch_one(answers, std::move(source), peer));
  std::vector<FetchedRecord> fetched;
  for (std::size_t i = 0; i < sources.size(); ++i) fetched.push_back(co_await answers->async_receive(asio::use_awaitable));
  co_return newest_valid_record(fetched, peer, seconds_since_1970(), seen_seq);
}

std::uint64_t seconds_since_1970() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t millis_since_1970() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tavro
