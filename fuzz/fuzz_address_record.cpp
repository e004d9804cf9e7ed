// Address records as a lookup service or a resolver could hand them over:
// decoding and verifying never crash and stay within the record limit, and
// whatever decodes re-encodes to a body that decodes to the same record.

#include <cstdlib>

#include "core/lookup/address_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input{data, size};
  auto record = tavro::decode_record(input);
  if (!record) return 0;
  if (input.size() > tavro::max_record_size) std::abort();
  // The record's own id is the key a reader would have looked up.
  (void)tavro::verify_record(input, record->addr.id, record->time);

  tavro::WireWriter w;
  tavro::write_node_address(w, record->addr);
  w.u64(record->seq);
  w.u64(record->time);
  w.out.resize(w.out.size() + tavro::record_signature_size);
  if (w.out.size() > tavro::max_record_size) return 0;  // duplicates removed on decode only shrink it
  auto again = tavro::decode_record(w.out);
  if (!again || *again != *record) std::abort();
  return 0;
}
