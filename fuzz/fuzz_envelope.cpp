// Decoding of the service's answers: what is accepted is a well-formed envelope that reads back
// the same after being written out again, and its data is what the body holds.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/envelope.hpp"
#include "text/json_text.hpp"

using nlohmann::json;

namespace {

json encode(const LoginData& data) { return {{"token", data.token}}; }
json encode(const ShareItem& item) {
  return {{"code", item.code}, {"url", item.url}, {"kind", item.kind}};
}
json encode(const std::vector<ShareItem>& items) {
  json array = json::array();
  for (const auto& item : items) array.push_back(encode(item));
  return array;
}
json encode(const ShareData& data) { return {{"share", encode(data.share)}}; }

bool same(const LoginData& a, const LoginData& b) { return a.token == b.token; }
bool same(const std::vector<ShareItem>& a, const std::vector<ShareItem>& b) { return a == b; }
bool same(const ShareData& a, const ShareData& b) { return a.share == b.share; }

template <class Data>
void check(std::string_view body, DataDecoder<Data> decode_data) {
  auto envelope = decode_envelope<Data>(body, decode_data);
  if (body.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(!envelope, "a byte-order mark is refused");
  if (!envelope) return;

  // Whatever is accepted is JSON by its grammar; where the value reader can convert all of it
  // (no 1e400, no unpaired surrogate escape in a skipped key) it reads the same.
  FUZZ_CHECK(is_json_text(body), "an accepted body is JSON");
  json loose = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (loose.is_discarded()) return;
  FUZZ_CHECK(loose.is_object(), "an accepted body is a JSON object");
  FUZZ_CHECK(loose["success"].is_boolean() && loose["success"].get<bool>() == envelope->success,
             "the success flag is the body's");
  const json* error = loose.contains("error") ? &loose["error"] : nullptr;
  FUZZ_CHECK(envelope->error.has_value() == (error && !error->is_null()), "error present as sent");
  if (envelope->error)
    FUZZ_CHECK(*envelope->error == error->get<std::string>(), "error text as sent");
  const json* data = loose.contains("data") ? &loose["data"] : nullptr;
  FUZZ_CHECK(envelope->data.has_value() == (data && !data->is_null()), "data present as sent");

  // Written out again, it reads back the same.
  json again = {{"success", envelope->success}};
  if (envelope->data) again["data"] = encode(*envelope->data);
  if (envelope->error) again["error"] = *envelope->error;
  auto reread = decode_envelope<Data>(again.dump(), decode_data);
  FUZZ_CHECK(reread && reread->success == envelope->success && reread->error == envelope->error &&
                 reread->data.has_value() == envelope->data.has_value() &&
                 (!reread->data || same(*reread->data, *envelope->data)),
             "a decoded envelope reads back the same");

  auto result = resolve_envelope(*envelope);
  if (envelope->success && envelope->data)
    FUZZ_CHECK(result.has_value(), "success with data gives the data");
  else
    FUZZ_CHECK(!result.has_value(), "anything else is an error");
  if (!envelope->success && envelope->error)
    FUZZ_CHECK(result.error() == *envelope->error, "the service's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(bytes), size);
  check<LoginData>(body, decode_login_data);
  check<std::vector<ShareItem>>(body, decode_share_list);
  check<ShareData>(body, decode_share_data);

  // The grammar check takes every document the value reader takes, except where that reader
  // stops early at a NUL or skips a byte-order mark.
  json loose = json::parse(body.begin(), body.end(), nullptr, false);
  if (!loose.is_discarded() && body.find('\0') == std::string_view::npos &&
      !body.starts_with("\xEF\xBB\xBF"))
    FUZZ_CHECK(is_json_text(body), "JSON to the value reader is JSON to the grammar check");
  return 0;
}
