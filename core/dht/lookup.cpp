#include "core/dht/lookup.hpp"

#include "core/lookup/dht_item.hpp"

namespace tavro {
namespace {

asio::awaitable<Result<PublishAnswer>> publish_to_dht(std::shared_ptr<DhtSession> dht, asio::any_io_executor executor,
                                                      PeerId key, std::vector<std::uint8_t> record, std::uint64_t seq,
                                                      std::shared_ptr<const RecordSigner> signer) {
  auto value = dht_item_value(record);
  if (!value) co_return fail("dht", value.error());
  auto item_seq = static_cast<std::int64_t>(seq);
  auto signature = signer->sign_dht_item(dht_record_salt, item_seq, *value);
  auto stored = co_await dht->put(executor, key, std::move(record), item_seq, signature, dht_publish_deadline);
  if (!stored) co_return fail("dht", stored.error());
  co_return PublishAnswer::stored;
}

}  // namespace

LookupSource dht_lookup_source(std::shared_ptr<DhtSession> dht, asio::any_io_executor executor,
                               std::chrono::milliseconds deadline) {
  LookupSource source;
  source.name = "dht";
  source.fetch = [dht = std::move(dht), executor = std::move(executor), deadline](PeerId key) {
    return dht->get(executor, key, deadline);
  };
  return source;
}

PublishTarget dht_publish_target(std::shared_ptr<DhtSession> dht, asio::any_io_executor executor,
                                 std::chrono::milliseconds lookup_deadline) {
  PublishTarget target;
  target.name = "dht";
  target.fetch = dht_lookup_source(dht, executor, lookup_deadline).fetch;
  target.publish = [dht = std::move(dht), executor = std::move(executor)](
                       PeerId key, std::vector<std::uint8_t> record, std::uint64_t seq,
                       std::shared_ptr<const RecordSigner> signer) {
    return publish_to_dht(dht, executor, key, std::move(record), seq, std::move(signer));
  };
  target.refresh = dht_refresh_interval;
  return target;
}

}  // namespace tavro
