// The gateway's envelope decoder. Whatever it accepts, the encoder writes back, and that text
// reads back to the same record: a fixed point, so nothing accepted is lost or changed in passing.

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::Result<common::DecodedPost> r = common::DecodePostData(fuzz::AsText(data, size));
  if (r.error) {
    FUZZ_CHECK(!r.error.text().empty());
    FUZZ_CHECK(r.value.Node.empty());
    return 0;
  }
  FUZZ_CHECK(r.value.Version == 1);
  FUZZ_CHECK(!r.value.Node.empty());
  // Accepted text is JSON to a strict parser as well.
  FUZZ_CHECK(nlohmann::json::accept(fuzz::AsText(data, size)));

  const common::DecodedPost& post = r.value;
  common::Result<std::string> text =
      common::EncodePostData(common::PostData{post.Version, post.Node, &post.Payload});
  FUZZ_CHECK(!text.error);
  common::Result<common::DecodedPost> again = common::DecodePostData(text.value);
  FUZZ_CHECK(!again.error);
  common::Result<std::string> text2 = common::EncodePostData(
      common::PostData{again.value.Version, again.value.Node, &again.value.Payload});
  FUZZ_CHECK(!text2.error);
  FUZZ_CHECK(text2.value == text.value);
  return 0;
}
