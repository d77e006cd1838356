// The output of "uname -s; cat /etc/os-release" on a connected server, as the OS detection reads
// it (after the bytes were made valid UTF-8): the id must be one of the known ids and the name
// valid UTF-8 of at most 100 characters.
//   input: 1 byte of length and the error output, then the standard output
#include <algorithm>

#include "db/connections.hpp"
#include "ssh/session/detect.hpp"
#include "support/check.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bc::fuzz::Script in(data, size);
  const auto err = bc::fuzz::text(in.piece());
  const auto out = bc::fuzz::text(in.rest());
  // The detection hands over valid UTF-8 only; other text is still read without harm.
  auto info = bc::ssh::detect::parse_os_release(out, err);
  if (info.id) {
    const auto& ids = bc::db::connections::kOsIds;
    FUZZ_CHECK(std::find(ids.begin(), ids.end(), *info.id) != ids.end());
  }
  if (info.name) {
    FUZZ_CHECK(!info.name->empty());
    if (bc::valid_utf8(out)) {
      FUZZ_CHECK(bc::valid_utf8(*info.name));
      FUZZ_CHECK(bc::text::char_count(*info.name) <= 100);
    }
  }
  return 0;
}
